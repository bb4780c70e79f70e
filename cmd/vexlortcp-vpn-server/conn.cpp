// Threads and locks: see conn.h.
#include "cmd/vexlortcp-vpn-server/conn.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/limits.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/memory_return.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "cmd/vexlortcp-vpn-server/request_kinds.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/lane_socket.h"
#include "internal/protocol/messages.h"

namespace vx::server {

namespace {

const protocol::Bytes& nonVPNReply() {
  static const protocol::Bytes r = protocol::BuildNonVPNError();
  return r;
}

}  // namespace

// The connection's stream as another thread may use it to answer the connection's waiting
// PULL: the DATA reply encoded and sent as far as the stream takes it at once, under a lock
// that close() also takes, so the stream can never be closed (its descriptor number reused,
// its TLS state freed) in the middle of a send. The connection's own coroutine leaves the
// stream alone while its PULL waits (conn.h), so the send has the stream to itself. What
// became of the send is kept here until that coroutine takes it, once the pull has ended.
class ConnAnswer final : public DirectAnswer {
 public:
  // A DATA reply sent for a waiting PULL: what the stream did not take at once, or what
  // stopped the send.
  struct Sent {
    std::vector<uint8_t> unsent;
    Error error;
  };

  explicit ConnAnswer(ConnStream& stream) : stream_(&stream) {}

  void answer(uint32_t requestID, uint32_t seq, int64_t offset, int64_t total,
              std::span<const uint8_t> piece) override {
    const protocol::Bytes data = protocol::BuildVPNData(seq, offset, total, piece);
    std::vector<uint8_t> frame(protocol::kResponseHeaderSize + data.size());
    protocol::EncodeResponseFrameInto(frame.data(), requestID, data);
    std::lock_guard<std::mutex> lock(m_);
    Sent& left = sent_.emplace();
    // Closed: the connection is going away with its pull.
    if (stream_ == nullptr) {
      left.error = closedConnectionError();
      return;
    }
    const protocol::SendResult r = stream_->sendNow(frame);
    if (r.n < frame.size()) {
      if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
        left.unsent.assign(frame.begin() + static_cast<std::ptrdiff_t>(r.n), frame.end());
      } else {
        left.error = errorFromCode(r.ec);
      }
    }
  }

  // What answer() left, once: set when this connection's last PULL was answered through
  // it. Read by the connection's coroutine after the pull has ended, which the answering
  // thread signals only after answer() has returned.
  std::optional<Sent> take() {
    std::lock_guard<std::mutex> lock(m_);
    std::optional<Sent> s = std::move(sent_);
    sent_.reset();
    return s;
  }

  // From now on nothing is sent; waits for a send under way.
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    stream_ = nullptr;
  }

 private:
  std::mutex m_;
  ConnStream* stream_;        // guarded by m_
  std::optional<Sent> sent_;  // guarded by m_
};

Conn::Conn(asio::ip::tcp::socket socket)
    : stream_(std::move(socket)),
      deadline_(stream_.socket()),
      answer_(std::make_shared<ConnAnswer>(stream_)) {}

// Before the stream closes: a send by another thread is over, and none follows.
Conn::~Conn() { answer_->close(); }

Error Conn::classify(Error e) const {
  if (!e) return e;
  if (deadline_.expired()) return timeoutError();
  if (!stream_.isOpen()) return closedConnectionError();
  return e;
}

asio::awaitable<Result<uint8_t>> Conn::peekFirstByte() {
  if (!stream_.isOpen()) co_return closedConnectionError();
  Result<uint8_t> b = co_await stream_.peekFirstByte();
  if (!b) co_return classify(b.error());
  co_return b;
}

asio::awaitable<bool> Conn::takeProxyHeader(ConnProxy& proxy, debugStats* debug) {
  ConnPeer p{peer_, peerName_};
  const bool go = co_await readProxyHeader(stream_, deadline_, p, proxy, debug);
  // The client the balancer names, from now on for everything that asks.
  peer_ = std::move(p.addr);
  peerName_ = std::move(p.text);
  co_return go;
}

asio::awaitable<Error> Conn::startTLS(const tls::ServerContext& context) {
  if (!stream_.isOpen()) co_return closedConnectionError();
  co_return classify(co_await stream_.startTLS(context));
}

asio::awaitable<Result<protocol::RequestFrame>> Conn::readRequest() {
  if (!stream_.isOpen()) co_return closedConnectionError();
  Result<protocol::RequestFrame> frame = co_await stream_.readRequest(reader_, &gate_);
  if (!frame) co_return classify(frame.error());
  co_return frame;
}

Error Conn::startResponse(uint32_t requestID, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& rest) {
  // A write that would start after the deadline passed must fail like one cut by it: a
  // speculative write could otherwise still go out before the timer's cancel reaches it.
  if (deadline_.expired()) return timeoutError();
  if (!stream_.isOpen()) return closedConnectionError();
  return classify(stream_.sendResponseNow(requestID, payload, rest));
}

asio::awaitable<Error> Conn::writeResponse(uint32_t requestID, std::span<const uint8_t> payload) {
  std::vector<uint8_t> rest;
  Error e = startResponse(requestID, payload, rest);
  if (e || rest.empty()) co_return e;
  co_return co_await finishResponse(std::move(rest), Error());
}

asio::awaitable<Error> Conn::finishResponse(std::vector<uint8_t> unsent, Error sendError) {
  if (sendError) co_return classify(std::move(sendError));
  if (unsent.empty()) co_return Error();
  // The response has begun: its rest goes out even past the deadline, or the stream breaks.
  if (!stream_.isOpen()) co_return closedConnectionError();
  Error e = co_await stream_.writeAll(std::span<const uint8_t>(unsent));
  co_return classify(std::move(e));
}

asio::awaitable<Error> Conn::answer(const protocol::RequestFrame& frame,
                                    const CredentialStore& credentials, vpnManager& manager) {
  const std::span<const uint8_t> payload(frame.payload);
  const RequestKind* kind = payload.empty() ? nullptr : kinds_->find(payload[0]);
  if (kind == nullptr) {
    // The outcome is not looked at: a broken connection shows up on the next read.
    (void)co_await writeResponse(frame.requestID, nonVPNReply());
    co_return Error();
  }
  const PullAnswer direct{answer_, frame.requestID, deadline_.expiresAt()};
  const Request request{.payload = payload,
                        .credentials = credentials,
                        .manager = manager,
                        .reserved = frame.reserved,
                        .peer = peer_.valid() ? &peer_ : nullptr,
                        .peerName = &peerName_,
                        .tls = stream_.isTLS(),
                        .direct = &direct,
                        .cursor = &batchCursor_,
                        .link = &link_};
  // A payload dropped as too long for its kind gets what its kind answers at that length.
  // Most others are answered without a nested coroutine; only one that waits gets one.
  std::optional<Reply> now =
      frame.dropped != 0 ? kind->tooLong(request) : kind->answerNow(request);
  if (!now) now = co_await kind->answerLater(request);
  const Reply& r = *now;
  // A batch request answered as proven named a session that took bulk mode.
  if (r.proven && kind->extension == Extension::bulk) bulkProven_ = true;
  if (r.proven && onProven_) {
    onProven_();
    onProven_ = nullptr;  // once is enough
  }
  if (r.lane && !laneTuned_) {
    laneTuned_ = true;
    if (stream_.isOpen()) {
      (void)protocol::TuneLaneSocket(stream_.socket().native_handle(), manager.laneSocket);
    }
  }
  // A waiting PULL answered by the thread that queued its packet (the one reply without a
  // payload): that reply has begun on the stream already, and only its rest (or its
  // failure) is left to this coroutine.
  if (r.payload.empty()) {
    if (std::optional<ConnAnswer::Sent> sent = answer_->take()) {
      co_return co_await finishResponse(std::move(sent->unsent), std::move(sent->error));
    }
  }
  // Usually the whole reply goes out at once, and no coroutine waits for the stream.
  std::vector<uint8_t> rest;
  Error e = startResponse(frame.requestID, r.payload, rest);
  if (e || rest.empty()) co_return e;
  co_return co_await finishResponse(std::move(rest), Error());
}

void Conn::close() {
  answer_->close();
  stream_.close();
}

void Conn::setPeer(const asio::ip::tcp::endpoint& peer) {
  peer_ = peerAddress(peer);
  peerName_ = peerText(peer);
}

size_t Conn::Gate::limitFor(uint8_t first) {
  return conn.kinds_->payloadLimit(first, conn.bulkProven_);
}

size_t Conn::Gate::limitForStart(std::span<const uint8_t> start) {
  const RequestKind* kind = conn.kinds_->find(start[0]);
  if (conn.bulkProven_ || kind == nullptr || kind->extension != Extension::bulk ||
      conn.manager_ == nullptr || start.size() < 1 + sizeof(protocol::VPNSessionID)) {
    return limitFor(start[0]);
  }
  // The session named by a request of an extension's kind: one that took bulk mode proves
  // the connection before its first batch is read.
  protocol::VPNSessionID sid;
  std::copy_n(start.begin() + 1, sid.size(), sid.begin());
  std::shared_ptr<vpnSession> s = conn.manager_->get(sid);
  if (s && s->bulkAllowed()) conn.bulkProven_ = true;
  return limitFor(start[0]);
}

bool Conn::Gate::tryHold(size_t n) { return budget == nullptr || budget->tryTake(n); }

asio::awaitable<bool> Conn::Gate::hold(size_t n) {
  if (budget == nullptr) co_return true;
  // Bounded by the connection's deadline, and given up once the socket has been closed
  // here (the connection gave its slot away).
  co_return co_await budget->take(n, conn.deadline_.expiresAt(),
                                  [this] { return conn.stream_.isOpen(); });
}

void Conn::Gate::release(size_t n) {
  if (budget != nullptr) budget->give(n);
  // The payload goes right after this; a large one's pages go back to the system.
  returnFreedMemorySoon(conn.stream_.socket().get_executor(), n);
}

Conn::Link::~Link() {
  if (session) session->connections().leave(member);
}

void Conn::Link::named(const std::shared_ptr<vpnSession>& s) {
  if (s == session) return;
  if (session) session->connections().leave(member);
  session = s;
  charged = false;
  member.ex = conn.stream_.socket().get_executor();
  session->connections().join(member);
}

void Conn::Link::chargeReply(size_t n) {
  if (!session) return;
  session->connections().addCharge(member, static_cast<int64_t>(n));
  charged = true;
}

void Conn::Link::refresh() {
  if (!session || !charged || !conn.stream_.isOpen()) return;
  int queued = 0;
  if (::ioctl(conn.stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  session->connections().setCharge(member, queued);
  charged = queued > 0;
}

asio::awaitable<bool> Conn::Link::roomForReply(Duration wait) {
  if (!session || session->connections().unreadCap() <= 0) co_return true;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  std::optional<asio::steady_timer> timer;
  for (;;) {
    refresh();
    if (session->connections().roomForReply()) co_return true;
    const auto now = Clock::now();
    if (now >= until || !conn.stream_.isOpen()) break;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    // The peer's progress shows only in the sockets' queues: looked at again shortly.
    timer->expires_at(std::min(until, now + kUnreadRecheck));
    (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  limitHit(conn.manager_ != nullptr ? conn.manager_->debug : nullptr, Limit::unreadReplies);
  co_return false;
}

void Conn::afterAnswer() { link_.refresh(); }

void Conn::resetIfUnsent() {
  if (!stream_.isOpen()) return;
  const int fd = stream_.socket().native_handle();
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return;
  const ::linger hard{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

namespace {

// Gives back what the accept loop took, in the order the clean-up requires, also when the
// coroutine is destroyed by an escaping exception.
class ConnCleanup {
 public:
  ConnCleanup(Conn& conn, ConnSlots& slots, ConnSlots::Entry& entry, debugStats* debug)
      : conn_(conn), slots_(slots), entry_(entry), debug_(debug) {}
  ConnCleanup(const ConnCleanup&) = delete;
  ConnCleanup& operator=(const ConnCleanup&) = delete;
  ~ConnCleanup() {
    slots_.leave(entry_);  // gives the permit back, unless it went to a newcomer
    if (debug_ != nullptr) debug_->activeConns.fetch_sub(1);
    // A peer that let the deadline pass with bytes still unsent is not waited for.
    if (conn_.deadline().expired()) conn_.resetIfUnsent();
    conn_.close();
  }

 private:
  Conn& conn_;
  ConnSlots& slots_;
  ConnSlots::Entry& entry_;
  debugStats* debug_;
};

// The ends of a connection that are part of a client's normal life: the idle close, a
// reset or a cut by a client that went away or restarted. Under --debug they are reported
// like any read failure; the operator's lines leave them out.
bool routineEnd(const Error& e) {
  if (e.is(ErrKind::Timeout)) return true;
  static const std::string routine[] = {
      unexpectedEOFError().message(),
      std::error_code(ECONNRESET, std::system_category()).message(),
      std::error_code(EPIPE, std::system_category()).message(),
      std::error_code(ECONNABORTED, std::system_category()).message(),
      std::error_code(ETIMEDOUT, std::system_category()).message(),
  };
  for (const std::string& r : routine) {
    if (e.message() == r) return true;
  }
  return false;
}

// A read that ended the connection: reported through errorf unless the peer closed
// between frames (or the connection was closed here), and told to the operator when it
// was not a routine end.
void readFailed(debugStats* debug, const Conn& conn, const Error& e) {
  if (e.is(ErrKind::EndOfStream) || e.is(ErrKind::ClosedConnection)) return;
  errorf(debug, "peer=%s read: %s", conn.peerName().c_str(), e.message().c_str());
  if (infoOn(debug) && !routineEnd(e)) {
    infoLimited(debug, sourceKey("read", conn.peer()), "connection dropped: peer=%s: %s",
                conn.peerName().c_str(), e.message().c_str());
  }
}

// How a connection is evicted (by the slots or by its session), on its own thread: closed,
// with a reset when the peer has left bytes unread; nothing once it has ended.
std::function<void()> evictionOf(const std::shared_ptr<Conn*>& alive) {
  return [weak = std::weak_ptr<Conn*>(alive)] {
    if (auto c = weak.lock()) {
      (*c)->resetIfUnsent();
      (*c)->close();
    }
  };
}

// The bytes a reply may leave in the kernel that the peer has not been sent yet: the part
// of the send queue that is in flight is left to TCP (a long path needs it), the part
// behind it is kept small, so a peer that does not read holds little of the host's TCP
// memory (what is left of a reply waits in the connection's own buffer, counted against
// its session).
void limitUnsent(asio::ip::tcp::socket& s) {
  const int lowat = static_cast<int>(kUnsentLowWater);
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

// Waits for the client's first byte, which stays on the stream; then the connection is no
// longer one that has sent nothing (ConnSlots). None: the connection is to be closed (it
// ended or timed out first).
asio::awaitable<std::optional<uint8_t>> firstByte(Conn& conn, ConnSlots& slots,
                                                  ConnSlots::Entry& entry, debugStats* debug) {
  Result<uint8_t> first = co_await conn.peekFirstByte();
  if (!first) {
    readFailed(debug, conn, first.error());
    co_return std::nullopt;
  }
  slots.spoke(entry);
  co_return first.value();
}

// Which protocol the client speaks, from its first byte; false: the connection is to be
// closed (it failed its handshake or is a refused base client).
asio::awaitable<bool> startProtocol(Conn& conn, ConnTLS& tls, uint8_t first,
                                    debugStats* debug) {
  switch (classifyFirstByte(first, true, tls.required)) {
    case FirstByte::plain:
      co_return true;
    case FirstByte::plainRefused:
      tls.counts.plainRefused.fetch_add(1, std::memory_order_relaxed);
      logf(debug, "peer=%s closed: not TLS, and TLS is required", conn.peerName().c_str());
      infoLimited(debug, sourceKey("plain", conn.peer()),
                  "connection closed: peer=%s does not speak TLS, and TLS is required",
                  conn.peerName().c_str());
      co_return false;
    case FirstByte::tls:
      break;
  }
  if (Error e = co_await conn.startTLS(*tls.context)) {
    tls.counts.handshakeFailures.fetch_add(1, std::memory_order_relaxed);
    errorf(debug, "peer=%s %s", conn.peerName().c_str(), e.message().c_str());
    if (infoOn(debug)) {
      infoLimited(debug, sourceKey("tls", conn.peer()), "TLS handshake failed: peer=%s: %s",
                  conn.peerName().c_str(), tls::handshakeFailureInWords(e.message()).c_str());
    }
    co_return false;
  }
  tls.counts.handshakes.fetch_add(1, std::memory_order_relaxed);
  co_return true;
}

}  // namespace

asio::awaitable<void> handleConn(asio::ip::tcp::socket socket,
                                 const CredentialStore& credentials, vpnManager& manager,
                                 ConnSlots& slots, debugStats* debug, Duration deadline,
                                 RequestBudget* budget, ConnTLS* tls, ConnProxy* proxy) {
  Conn conn(std::move(socket));
  conn.setBudget(budget);
  conn.setKinds(RequestKinds::forServer(manager.bulk));
  conn.setManager(&manager);
  // Until it carries a valid VPN request, the connection may have to give its slot to a
  // newcomer: the eviction, run on this thread, closes it, and the next read ends it.
  const auto alive = std::make_shared<Conn*>(&conn);
  // Taken now: once the peer has reset the connection its address can no longer be asked.
  std::error_code ec;
  const asio::ip::tcp::endpoint peer = conn.socket().remote_endpoint(ec);
  if (!ec) conn.setPeer(peer);
  ConnSlots::Entry entry;
  entry.ex = conn.socket().get_executor();
  entry.fd = conn.socket().native_handle();
  entry.evict = evictionOf(alive);
  conn.onEvicted(evictionOf(alive));
  slots.enroll(entry, ConnSlots::Clock::now(), conn.peer());
  ConnCleanup cleanup(conn, slots, entry, debug);
  conn.onProven([&slots, &entry] { slots.proven(entry); });

  protocol::TuneTCP(conn.socket());
  limitUnsent(conn.socket());

  // The first request is due within the deadline from the accept, its first byte and a
  // balancer's PROXY header ahead of it included; a TLS handshake has a deadline of its
  // own, then the request another.
  conn.deadline().expiresAfter(deadline);
  if (proxy != nullptr && !co_await conn.takeProxyHeader(*proxy, debug)) co_return;
  const std::optional<uint8_t> first = co_await firstByte(conn, slots, entry, debug);
  if (!first) co_return;
  bool rearm = tls != nullptr;
  if (tls != nullptr && !co_await startProtocol(conn, *tls, *first, debug)) co_return;

  for (;; rearm = true) {
    if (rearm) conn.deadline().expiresAfter(deadline);
    Result<protocol::RequestFrame> frame = co_await conn.readRequest();
    if (!frame) {
      if (conn.keyUpdatesRefused()) limitHit(debug, Limit::keyUpdates);
      readFailed(debug, conn, frame.error());
      break;
    }
    // Only a failed write of a VPN reply ends the connection, and it is not reported.
    if (co_await conn.answer(*frame, credentials, manager)) break;
    conn.afterAnswer();
  }
}

}  // namespace vx::server
