// txnLane: one TCP connection to the server carrying one transaction at a time (a request
// frame, then its response frame, whose request ID must match).
//
// Concurrency: a lane lives on one io_context, which runs on one thread (the control and
// upload lanes on the client's main thread, the download lane on its download thread), and
// is only touched from there. The lane's lock (`mu`) is an AsyncMutex held for a whole
// transaction, connecting included, because a transaction suspends; it is what keeps a
// pump's transaction and close()'s Close() from interleaving. The request ID counter is the
// one thing shared between lanes, and so between threads: it is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/reach.h"
#include "cmd/vexlortcp-vpn-client/server_list.h"
#include "cmd/vexlortcp-vpn-client/sync.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/deadline.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/messages.h"
#include "internal/tls/tls.h"

namespace vx::client {

using protocol::ByteView;
using protocol::Bytes;

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultTxnTimeout{3};  // when the setting is <= 0
// The server closes a connection that has carried nothing for 30 s. A connection idle this
// long is replaced before it is used rather than risk a request crossing that close; one
// idle for less is looked at first (has the peer closed it?). Neither is a transport
// failure: the request has not been sent.
inline constexpr std::chrono::seconds kIdleRedial{25};
inline constexpr std::chrono::seconds kIdleCheck{1};

// The next request ID of the process: 1 for the first transaction, wrapping after 2^32 - 1.
uint32_t nextRequestID();
namespace detail {
// For tests that need to know where the counter stands.
void setRequestIDCounter(uint32_t value);
}  // namespace detail

// splitHostPort now lives beside joinHostPort, for the server's listen flags too.
using vx::HostPort;
using vx::splitHostPort;

// A lane connection inside TLS, when the lane speaks it; made after its socket, gone before it.
using LaneTLS = std::optional<tls::Stream<asio::ip::tcp::socket>>;

// With a list of servers: how long a session's lanes keep trying to reach the server that
// opened it before the session counts as lost (and the client ends, for a launcher to
// start it again on the next server). A single server is tried for ever, as ever.
inline constexpr std::chrono::seconds kServerLostAfter{10};

// What every lane of one session is made with, whichever kind of lane it is.
struct LaneSettings {
  std::string serverAddr;  // "host:port" or "[host]:port"
  Duration timeout{0};     // per transaction; <= 0 means the default
  int64_t reconnectEvery = 0;
  // Set: every connection speaks TLS, checked as the context says. One context for all
  // the lanes of a session, so that they share its session ticket and a reconnect resumes.
  std::shared_ptr<tls::ClientContext> tls;
  // Non-zero: every connection carries this firewall mark from before its connect (Linux),
  // so that policy routing keeps it out of the tunnel it carries.
  int64_t fwmark = 0;
  // Told of every response frame a lane reads, when set.
  std::shared_ptr<ServerReach> reach;
  // > 0: a lane whose every connect has failed for this long returns the server-lost error
  // (serverLost()) instead of the connect error; <= 0: never.
  Duration lostAfter{0};
};

// Whether a transaction failed because close() has closed its lane: that ends a pump, it is
// no transport failure worth retrying.
inline bool laneClosed(const Error& e) { return e.is(ErrKind::ClosedConnection); }
// Whether a lane failed because the server it reached is not the one its TLS settings
// accept (a key that is not the pinned one, an untrusted certificate, another name): a
// retry would meet the same server, so it ends OPEN and the pumps as a closed lane does.
inline bool serverNotAccepted(const Error& e) { return e.is(ErrKind::NotAccepted); }
// Whether the session's server has been out of reach for longer than the lanes wait: that
// ends a pump too, and the client with it.
inline bool serverLost(const Error& e) { return e.is(ErrKind::ServerLost); }

// The connects of one lane since it last reached its server: a failed one is returned as
// it is until they have failed for `after`, then as the server-lost error.
class ConnectWatch {
 public:
  explicit ConnectWatch(Duration after = Duration::zero()) : after_(after) {}
  Error failed(const Error& dial, const std::string& serverAddr,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void reached() { since_.reset(); }

 private:
  Duration after_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

class txnLane {
 public:
  txnLane(const asio::any_io_executor& ex, std::string serverAddr, Duration timeout,
          int64_t reconnectEvery, Duration idleRedial = kIdleRedial,
          Duration idleCheck = kIdleCheck);
  // A lane of a session: its address, time-out, quota and TLS.
  txnLane(const asio::any_io_executor& ex, const LaneSettings& s);
  txnLane(const txnLane&) = delete;
  txnLane& operator=(const txnLane&) = delete;

  // One transaction: the response payload, or the connect, write or read error, a time-out,
  // "request ID mismatch", or the closed-connection error once the lane is closed. The
  // payload must stay valid until the call completes.
  // `reserved` goes into the request frame's reserved word (0 but for a bulk OPEN).
  asio::awaitable<Result<Bytes>> Do(ByteView payload, uint32_t reserved = 0);
  // Closes the lane for good after the transaction in progress. Safe to repeat.
  asio::awaitable<void> Close();

  // Every connection from now on speaks TLS, checked as the context says (the context is
  // shared by the lanes, and so is its session ticket: a reconnect resumes).
  void useTLS(std::shared_ptr<tls::ClientContext> context) { tls_ = std::move(context); }
  // From the next transaction on, the lane dials this server (with this TLS, or none); its
  // connection to the one before is closed, after the transaction in progress.
  asio::awaitable<void> retarget(std::string serverAddr,
                                 std::shared_ptr<tls::ClientContext> tls);
  const std::string& serverAddr() const { return serverAddr_; }

  bool connected() const { return conn_.has_value(); }
  // Connections given up before use because the peer had closed them or they idled too long.
  int64_t staleDropped() const { return staleDropped_; }
  bool isClosed() const { return closed_; }

 private:
  asio::awaitable<Error> ensureConn();
  asio::awaitable<Result<asio::ip::tcp::socket>> dial();
  void closeLocked();
  bool connectionStale();

  asio::any_io_executor ex_;
  AsyncMutex mu_;
  std::string serverAddr_;
  Duration timeout_;
  int64_t reconnectEvery_;
  std::optional<asio::ip::tcp::socket> conn_;
  // The transaction deadline of conn_; made with it, gone before it.
  std::optional<protocol::Deadline<asio::ip::tcp::socket>> deadline_;
  // What conn_ received beyond the last response; dropped with the connection.
  protocol::FrameReader reader_;
  std::shared_ptr<tls::ClientContext> tls_;  // null: the base protocol in the clear
  int64_t fwmark_ = 0;
  std::shared_ptr<ServerReach> reach_;       // null: nobody to tell
  LaneTLS stream_;  // conn_ inside TLS, when tls_ is set
  int64_t count_ = 0;
  bool closed_ = false;
  Duration idleRedial_;
  Duration idleCheck_;
  std::chrono::steady_clock::time_point lastUsed_{};
  int64_t staleDropped_ = 0;
  ConnectWatch lost_;  // gives up on a server out of reach (with a list)
};

// OPEN's retry: up to six Do calls, pausing attempt x 50 ms after each failure (after the
// sixth as well), returning the first response or the last error. An error reply is a
// response here; only transport failures are retried, and a server that TLS does not
// accept is none: it returns at once.
asio::awaitable<Result<Bytes>> doControl(txnLane& lane, ByteView payload, uint32_t reserved = 0);

// OPEN's retry over a list of servers: attempt k goes to servers[order[k % n]], so every
// transport failure moves on to the next; `attempts` in all, each failure followed by the
// pause of doControl (attempt x 50 ms, at most 300 ms). The first response, with the place
// in `servers` of the server that gave it, or the last error; a server that TLS does not
// accept ends it at once, as in doControl. The lane is left on the server of the last
// attempt.
struct ControlAnswer {
  Bytes payload;
  size_t server = 0;
};
asio::awaitable<Result<ControlAnswer>> doControlAcross(txnLane& lane,
                                                       const std::vector<ServerChoice>& servers,
                                                       const std::vector<size_t>& order,
                                                       int attempts, ByteView payload,
                                                       uint32_t reserved = 0);

// A new TCP connection to "host:port" within the connect time-out, as every lane dials,
// with the firewall mark when it is not 0.
asio::awaitable<Result<asio::ip::tcp::socket>> dialServer(const asio::any_io_executor& ex,
                                                          const std::string& serverAddr,
                                                          int64_t fwmark = 0);

// The time-out of one transaction: the setting, or the default when it is <= 0.
inline Duration txnTimeout(Duration setting) {
  return setting > Duration::zero() ? setting : Duration(kDefaultTxnTimeout);
}

// What every lane (txnLane, and bulk mode's pipeLane) does with a new connection when it
// speaks TLS: the handshake on the freshly dialled socket, under `deadline` for one
// transaction's time-out. A server that is not accepted is an error like a failed dial:
// nothing of the lane's has gone out, and nothing goes out in the clear instead.
asio::awaitable<Result<tls::Stream<asio::ip::tcp::socket>>> startLaneTLS(
    const tls::ClientContext& context, asio::ip::tcp::socket& socket,
    protocol::Deadline<asio::ip::tcp::socket>& deadline, Duration timeout,
    const std::string& serverAddr);
// A frame written or read on a lane connection: through TLS when it has it, else on the
// socket itself.
asio::awaitable<Error> writeRequestOn(asio::ip::tcp::socket& socket, LaneTLS& tls, uint32_t id,
                                      ByteView payload, uint32_t reserved);
asio::awaitable<Result<protocol::ResponseFrame>> readResponseOn(protocol::FrameReader& reader,
                                                                asio::ip::tcp::socket& socket,
                                                                LaneTLS& tls);

}  // namespace vx::client
