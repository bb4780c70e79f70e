// The command dispatch: what every request handler takes and gives (the request as the
// connection hands it over, the reply it gets back), and the handlers of the base requests,
// OPEN, PUSH, PULL and CLOSE, each turning one request payload into exactly one reply
// payload. Every refusal becomes an error reply. The batch requests' handlers are beside
// these in dispatch_batch.h; the kinds table (request_kinds.h) finds a request's handler by
// its first byte.
//
// No state, no lock, no connection: the caller writes the reply, and a PULL's direct answer
// reaches the connection only through the interface that the caller hands in. Runs in the
// connection's coroutine on the connection's io_context; the registry and the sessions
// guard their own state. A PULL may wait inside the session's pull for up to the manager's
// poll wait.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/pull_wait.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"

namespace vx::server {

// The answer to one request.
struct Reply {
  // The reply payload to send. Empty for a waiting PULL that the thread queueing its packet
  // answered through the connection's direct answer: the connection sent that reply itself
  // and knows it (conn.h).
  protocol::Bytes payload;
  // The request was one that only a real client can make: an OPEN with the right token, or
  // a request that named a live session.
  bool proven = false;
  // The connection carries a lanes session's traffic: it gets the lanes' socket options.
  bool lane = false;
};

// The connection as the handlers see it for the session a request names: which session it
// works for (at most so many per session), and the batch reply bytes it has not yet seen
// taken by the peer (session_conns.h).
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // The request named this live session.
  virtual void named(const std::shared_ptr<vpnSession>& s) = 0;
  // A batch reply of n bytes is on its way out.
  virtual void chargeReply(size_t n) = 0;
  // True when the session has room for another batch reply, waiting up to `wait` for its
  // peer to take some.
  virtual asio::awaitable<bool> roomForReply(Duration wait) = 0;
};

// One request as the connection hands it to a handler. What it refers to stays valid until
// the handler has returned its reply (a waiting handler's awaitable included).
struct Request {
  // The whole payload; its first byte names the kind. For a payload dropped as too long for
  // its kind, the start that the frame reader kept.
  std::span<const uint8_t> payload;
  const CredentialStore& credentials;  // the secrets an OPEN may present
  vpnManager& manager;
  // The request frame's reserved word: the bulk magic on an OPEN asks for the long OPENED.
  uint32_t reserved = 0;
  // The client's address, which new sessions are counted against; null: not counted.
  const IPAddr* peer = nullptr;
  // The connection's peer as host:port, for the operator's lines; null: unknown.
  const std::string* peerName = nullptr;
  // The connection speaks TLS.
  bool tls = false;
  // How a waiting PULL may be answered by the thread that queues its packet; null: only by
  // the connection's own task.
  const PullAnswer* direct = nullptr;
  // The connection's batched-download cursor; null: none is kept.
  BatchCursor* cursor = nullptr;
  // The connection's link to the sessions it names; null: none is kept.
  SessionLink* link = nullptr;
};

// The reply payload as it is, nothing sent yet.
Reply reply(protocol::Bytes payload);
// The error reply with this text (cut to its first 4096 bytes by the builder).
Reply replyError(std::string_view text);
// Marks a reply as one that only a real client gets: it knew the token or a live session.
Reply proven(Reply r);
// Marks a reply as one on a lane of a lanes session (and so proven).
Reply onLane(Reply r);

// What the base kinds answer a payload that their parser refuses: the parser's text, to
// whoever sent it. `r` is unused; the kinds table calls every kind's refusal the same way.
Reply refuseWithError(const Request& r, std::string_view error);

// The base handlers. A PULL is answered at once when its packet is queued already (or when
// it fails at once): answerPullNow gives nullopt when it would wait, and answerPull then
// serves it, waiting up to the poll wait.
Reply answerOpen(const Request& r);
Reply answerPush(const Request& r);
std::optional<Reply> answerPullNow(const Request& r);
asio::awaitable<Reply> answerPull(const Request& r);
Reply answerClose(const Request& r);

// The session a request names, or the refusal it gets: "unknown VPN session" when there is
// none, and "authentication failed" when its client's credential has been removed, which
// ends the session here (once, with its line).
struct NamedSession {
  std::shared_ptr<vpnSession> session;
  std::optional<Reply> refusal;
};
NamedSession namedSession(const Request& r, const protocol::VPNSessionID& sid);

}  // namespace vx::server
