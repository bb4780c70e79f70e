// The command dispatch: turns one VPN request payload (OPEN, PUSH, PULL, CLOSE) into exactly
// one reply payload. Every refusal becomes an error reply. It takes no connection: the
// caller writes the reply, and a PULL's direct answer reaches the connection only through
// the interface that the caller hands in.
//
// Runs in the connection's coroutine on the connection's io_context; keeps nothing between
// calls and takes no lock itself (the registry and the sessions guard their own state). A
// PULL may wait inside the session's pull for up to the manager's poll wait.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/pull_wait.h"
#include "internal/common/error.h"
#include "internal/protocol/messages.h"

namespace vx::server {

// The answer to one request.
struct Reply {
  protocol::Bytes payload;  // the reply payload to send, unless `answered`
  // A waiting PULL's DATA reply has gone out already, sent by the thread that queued the
  // packet: `unsent` is what the socket could not take at once, `sendError` what stopped
  // the send.
  bool answered = false;
  std::vector<uint8_t> unsent;
  Error sendError;
  // The request was one that only a real client can make: an OPEN with the right token, or
  // a request that named a live session.
  bool proven = false;
};

// The payload holds at least one byte and its first byte is one of 0x30..0x33. `direct`
// (may be null) is how a waiting PULL of this request may be answered by another thread;
// `peer` (may be null) the client's address, which new sessions are counted against.
asio::awaitable<Reply> processVPN(std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager, const PullAnswer* direct,
                                  const IPAddr* peer = nullptr);

// The same without a coroutine, for every command that need not wait: OPEN, PUSH, CLOSE,
// and a PULL whose packet is queued already (or that fails at once). nullopt for a PULL that
// would wait, which goes to processVPN.
std::optional<Reply> processVPNNow(std::span<const uint8_t> payload, const std::string& token,
                                   vpnManager& manager, const IPAddr* peer = nullptr);

// The longest payload that a request beginning with `first` can legitimately be: the
// largest message of its kind (a base message is at most 65,576 bytes, an OPEN with a
// 65,535-byte token), 0 for a byte that begins no request. The one place where a kind's
// bound is decided; a request kind added here gets its bound here.
size_t requestPayloadLimit(uint8_t first);

// The reply to a request whose payload was longer than requestPayloadLimit allows and was
// dropped unread: what the dispatch answers any message of that kind and length (its
// parser's error), or the non-VPN error reply for a byte that begins no request.
protocol::Bytes oversizedReply(uint8_t first);

// Compares the whole length whatever the contents, so the time taken does not show where
// the first difference lies.
bool tokenMatches(std::string_view given, std::string_view configured);

}  // namespace vx::server
