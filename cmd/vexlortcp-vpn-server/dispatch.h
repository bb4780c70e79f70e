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

// Where the connection's last BATCH DATA reply ended. Requests on one connection are
// answered in order, so a client may keep several batched downloads outstanding on it:
// each is served from after the reply before it (docs/protocol.md).
struct BatchCursor {
  bool have = false;
  uint32_t next = 0;
};

// The payload holds at least one byte and its first byte is one of 0x30..0x33, or with the
// manager's bulk mode on 0x34 or 0x35 (isVPNCommand). `direct` (may be null) is how a
// waiting PULL of this request may be answered by another thread. `reserved` is the request
// frame's reserved word: the bulk magic on an OPEN asks for the long OPENED. `peer` (may be
// null) is the client's address, which new sessions are counted against.
asio::awaitable<Reply> processVPN(std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager, const PullAnswer* direct,
                                  uint32_t reserved = 0, BatchCursor* cursor = nullptr,
                                  const IPAddr* peer = nullptr);

// Whether the dispatch answers this payload, or the connection gives the non-VPN error
// reply: OPEN, PUSH, PULL, CLOSE, and the batch requests when bulk mode is on.
bool isVPNCommand(std::span<const uint8_t> payload, bool bulk);

// The same without a coroutine, for every command that need not wait: OPEN, PUSH, CLOSE,
// PUSH BATCH, and a PULL whose packet is queued already (or that fails at once). nullopt for
// a PULL that would wait and for every PULL BATCH, which go to processVPN.
std::optional<Reply> processVPNNow(std::span<const uint8_t> payload, const std::string& token,
                                   vpnManager& manager, uint32_t reserved = 0,
                                   const IPAddr* peer = nullptr);

// The longest payload that a request beginning with `first` can legitimately be: the
// largest message of its kind (a base message is at most 65,576 bytes, an OPEN with a
// 65,535-byte token; with bulk mode on a PULL BATCH is its fixed 29 bytes and a PUSH BATCH
// up to the largest batch the long OPENED grants), 0 for a byte that begins no request. The
// one place where a kind's bound is decided; a request kind added here gets its bound here.
size_t requestPayloadLimit(uint8_t first, bool bulk = false);

// The reply to a request whose payload was longer than requestPayloadLimit allows and was
// dropped unread: what the dispatch answers any message of that kind and length (its
// parser's error), or the non-VPN error reply for a byte that begins no request. `prefix`
// is the payload's start as the frame reader kept it (at least the first byte; a PULL
// BATCH's reply depends on the session it names).
protocol::Bytes oversizedReply(std::span<const uint8_t> prefix, vpnManager& manager);

// Compares the whole length whatever the contents, so the time taken does not show where
// the first difference lies.
bool tokenMatches(std::string_view given, std::string_view configured);

}  // namespace vx::server
