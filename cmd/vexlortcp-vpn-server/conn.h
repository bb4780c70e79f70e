// The connection service: one coroutine per accepted TCP connection, running on the
// single-threaded io_context that the connection was given. It reads request frames one
// after the other under a deadline that is re-armed after every response, finds each
// payload's kind in the kinds table, runs its handler, writes its reply, and answers every
// other payload with the non-VPN error reply. The only room of the engine that touches a
// connection's stream (conn_stream.h, plain TCP or TLS alike): frames, deadlines, and the
// direct answer to a waiting PULL.
//
// Concurrency: a Conn and its stream are touched only by the coroutine that owns them, on
// the socket's io_context (the deadline's timer shares it), with one exception: while the
// connection's PULL waits, the thread that queues its packet may send the DATA reply
// through the connection's direct answer, on a plain or a TLS stream alike. The coroutine
// leaves the stream alone for that whole wait (it reads the next request only after the
// reply has gone out, and it learns of the direct answer only through a post from the thread
// that sent it), so the stream is never used by two threads at once; what became of that
// send stays in the direct answer until the coroutine takes it. The direct answer holds
// its own lock for the send, and close() takes the same lock, so the stream is never closed
// (and its descriptor number reused, or its TLS state freed) in the middle of such a send.
// The connection slots are shared with the accept loop under their own lock; activeConns is
// an atomic of debugStats. The session a connection works for counts it among its
// connections (session_conns.h), which may evict it: like the slots' eviction, that is a
// close posted to this connection's executor.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/conn_peer.h"
#include "cmd/vexlortcp-vpn-server/conn_slots.h"
#include "cmd/vexlortcp-vpn-server/conn_stream.h"
#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/request_budget.h"
#include "cmd/vexlortcp-vpn-server/request_kinds.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "cmd/vexlortcp-vpn-server/session_conns.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/deadline.h"
#include "internal/protocol/frame.h"
#include "internal/tls/tls.h"

namespace vx::server {

class vpnManager;
class ConnAnswer;  // the connection's DirectAnswer (conn.cpp)

// Time allowed for waiting for a request, handling it and writing its response.
inline constexpr Duration kConnDeadline = std::chrono::seconds(30);
// Bytes of the send queue not yet sent that a connection's socket holds at most
// (TCP_NOTSENT_LOWAT); what is in flight is not limited.
inline constexpr size_t kUnsentLowWater = size_t{128} << 10;
// How often a batch download held back by its session's unread bytes looks again.
inline constexpr auto kUnreadRecheck = std::chrono::milliseconds(10);

// TLS on the server's port: its certificate, and whether base connections are refused.
// Shared by every connection, and so are its counters.
struct ConnTLS {
  std::shared_ptr<const tls::ServerContext> context;
  bool required = false;
  tlsCounters counts;
};

// One accepted connection as the dispatch sees it: its stream and the deadline. Reads and
// writes report a passed deadline as the time-out error and a use of the stream after it
// was closed here as the closed-connection error. Not movable: the deadline refers to the
// socket.
class Conn {
 public:
  explicit Conn(asio::ip::tcp::socket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::ip::tcp::socket& socket() { return stream_.socket(); }
  bool keyUpdatesRefused() const { return stream_.keyUpdatesRefused(); }
  protocol::Deadline<asio::ip::tcp::socket>& deadline() { return deadline_; }

  // The first byte the client sent, left on the stream.
  asio::awaitable<Result<uint8_t>> peekFirstByte();
  // A PROXY header first, as conn_peer.h says; false: the connection is to be closed.
  asio::awaitable<bool> takeProxyHeader(ConnProxy& proxy, debugStats* debug);
  // Runs the TLS handshake under the deadline; from then on requests and responses go
  // through TLS, the direct answer of a waiting PULL included.
  asio::awaitable<Error> startTLS(const tls::ServerContext& context);

  asio::awaitable<Result<protocol::RequestFrame>> readRequest();
  asio::awaitable<Error> writeResponse(uint32_t requestID, std::span<const uint8_t> payload);
  // One request as it was read: a payload of a kind the connection serves through its
  // handler (or, dropped as too long for its kind, with the reply its kind gives at that
  // length), any other with the non-VPN error reply. A waiting PULL may lend this connection
  // to the thread that queues its packet. The result is the failed write of a VPN reply,
  // which ends the connection; a failed write of the non-VPN error reply is not acted on (a
  // broken connection shows up on the next read).
  asio::awaitable<Error> answer(const protocol::RequestFrame& frame,
                                const CredentialStore& credentials, vpnManager& manager);
  void close();

  // The client's address, which the sessions it opens are counted against and which every
  // line about the connection names; none when the peer was gone before it could be asked.
  // Set once, before the first request: from the socket, or from whoever tells the server
  // who the client really is.
  void setPeer(const asio::ip::tcp::endpoint& peer);
  // The address without its port (invalid when unknown), and as host:port ("unknown").
  const IPAddr& peer() const { return peer_; }
  const std::string& peerName() const { return peerName_; }
  bool isTLS() const { return stream_.isTLS(); }
  // The budget this connection's request payloads are held in; none: only each kind's
  // bound applies.
  void setBudget(RequestBudget* budget) { gate_.budget = budget; }
  // The request kinds this connection serves (the server's); the base ones until set.
  void setKinds(const RequestKinds& kinds) { kinds_ = &kinds; }
  // The registry that a request's session is looked up in before its payload is read
  // (none: a connection never counts as belonging to a bulk session before it is answered).
  void setManager(vpnManager* m) { manager_ = m; }
  // How the connection's session may evict it (session_conns.h): posted to its executor.
  void onEvicted(std::function<void()> f) { link_.member.evict = std::move(f); }
  // After a request has been answered: the unread bytes of its batch replies looked at again.
  void afterAnswer();
  // Closes the connection with a reset when its send queue still holds bytes the peer has
  // not taken, so the kernel frees them at once instead of holding them for the peer.
  void resetIfUnsent();
  // Called once, after the first request that only a real client can make.
  void onProven(std::function<void()> f) { onProven_ = std::move(f); }

 private:
  Error classify(Error e) const;
  // The reply sent at once as far as the stream takes it; what it did not take lands in
  // `rest`, for finishResponse.
  Error startResponse(uint32_t requestID, std::span<const uint8_t> payload,
                      std::vector<uint8_t>& rest);
  // Ends a response that began on this stream (here or on the thread that answered a
  // waiting PULL): writes what it could not send, or reports what stopped it.
  asio::awaitable<Error> finishResponse(std::vector<uint8_t> unsent, Error sendError);

  ConnStream stream_;
  protocol::Deadline<asio::ip::tcp::socket> deadline_;
  std::shared_ptr<ConnAnswer> answer_;
  // Bytes of a request that arrived with the one before it; usually none.
  protocol::FrameReader reader_;
  IPAddr peer_;
  std::string peerName_ = "unknown";
  std::function<void()> onProven_;
  vpnManager* manager_ = nullptr;
  // The connection has named a live bulk session: it is granted the bulk kinds' largest
  // payloads.
  bool bulkProven_ = false;
  const RequestKinds* kinds_ = &RequestKinds::forServer(false);
  bool laneTuned_ = false;  // the lanes' socket options are set
  // Each kind's payload bound, and the request budget while the connection may wait for it.
  struct Gate final : protocol::PayloadGate {
    explicit Gate(Conn& c) : conn(c) {}
    size_t limitFor(uint8_t first) override;
    size_t limitForStart(std::span<const uint8_t> start) override;
    bool tryHold(size_t n) override;
    asio::awaitable<bool> hold(size_t n) override;
    void release(size_t n) override;
    Conn& conn;
    RequestBudget* budget = nullptr;
  };
  Gate gate_{*this};
  BatchCursor batchCursor_;
  // The session the connection works for, and its share of the session's unread bytes.
  struct Link final : SessionLink {
    explicit Link(Conn& c) : conn(c) {}
    ~Link() override;
    void named(const std::shared_ptr<vpnSession>& s) override;
    void chargeReply(size_t n) override;
    asio::awaitable<bool> roomForReply(Duration wait) override;
    // The charge set to what the socket's send queue holds now.
    void refresh();
    Conn& conn;
    std::shared_ptr<vpnSession> session;
    SessionConns::Member member;
    // This connection's own note that its charge may be above zero (member.charge belongs
    // to the session's lock).
    bool charged = false;
  };
  Link link_{*this};
};

// The connection service: the credentials of OPEN are the server's (they outlive every
// connection). The caller has taken a permit from `slots` and added 1 to
// activeConns; both are given back on every way out, then the socket is closed (reset when
// the deadline passed with bytes the peer has not taken). The first byte is waited for
// before anything is read (it tells the slots the connection has spoken). `deadline`
// is the per-request allowance (kConnDeadline in the server; tests shorten it). With `tls`,
// the first byte decides: a TLS handshake record starts TLS, anything else is a base client,
// served as without TLS unless TLS is required (then the connection is closed and counted).
// A TLS client is then served exactly as a base one: only the stream differs.
// With `proxy`, a PROXY header comes first, before TLS and the first frame (conn_peer.h).
asio::awaitable<void> handleConn(asio::ip::tcp::socket socket,
                                 const CredentialStore& credentials, vpnManager& manager,
                                 ConnSlots& slots, debugStats* debug,
                                 Duration deadline = kConnDeadline,
                                 RequestBudget* budget = nullptr, ConnTLS* tls = nullptr,
                                 ConnProxy* proxy = nullptr);

}  // namespace vx::server
