#include "cmd/vexlortcp-vpn-client/lane.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <charconv>
#include <memory>
#include <utility>

#include "internal/protocol/deadline.h"
#include "internal/protocol/frame.h"

namespace vx::client {

namespace {

std::atomic<uint32_t> requestIDCounter{0};

using asio::ip::tcp;

// A decimal port 0..65535, as the resolver's numeric service would read it.
bool decimalPort(std::string_view s, uint16_t* out) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

Result<tcp::socket> reregistered(const asio::any_io_executor& ex, tcp::socket s);

// Opens the socket and gives it the firewall mark, before it connects.
Error openMarked(tcp::socket& s, const tcp& protocol, int64_t mark) {
  std::error_code ec;
  s.open(protocol, ec);
  if (ec) return Error::make("socket: " + ec.message());
#if defined(__linux__) && !defined(__ANDROID__)
  const unsigned value = static_cast<unsigned>(mark);
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
    return errnoError("set firewall mark: ", errno);
  }
  return Error();
#else
  (void)mark;
  return Error::make("set firewall mark: not supported on this system");
#endif
}

}  // namespace

uint32_t nextRequestID() { return requestIDCounter.fetch_add(1) + 1; }

namespace detail {
void setRequestIDCounter(uint32_t value) { requestIDCounter.store(value); }
}  // namespace detail

txnLane::txnLane(const asio::any_io_executor& ex, std::string serverAddr, Duration timeout,
                 int64_t reconnectEvery, Duration idleRedial, Duration idleCheck)
    : ex_(ex),
      serverAddr_(std::move(serverAddr)),
      timeout_(timeout),
      reconnectEvery_(reconnectEvery),
      idleRedial_(idleRedial),
      idleCheck_(idleCheck) {}

txnLane::txnLane(const asio::any_io_executor& ex, const LaneSettings& s)
    : txnLane(ex, s.serverAddr, s.timeout, s.reconnectEvery) {
  tls_ = s.tls;
  fwmark_ = s.fwmark;
  reach_ = s.reach;
  lost_ = ConnectWatch(s.lostAfter);
}

Error ConnectWatch::failed(const Error& dial, const std::string& serverAddr,
                         std::chrono::steady_clock::time_point now) {
  if (after_ <= Duration::zero()) return dial;
  if (!since_) since_ = now;
  if (now - *since_ < after_) return dial;
  return Error::wrap("server " + serverAddr + " out of reach for " + formatDuration(after_) + ": ",
                     Error::make(dial.message(), ErrKind::ServerLost));
}

void txnLane::closeLocked() {
  deadline_.reset();  // it refers to the socket
  stream_.reset();    // so does the TLS stream
  reader_.reset();
  if (conn_) {
    std::error_code ignored;
    conn_->close(ignored);
    conn_.reset();
  }
  count_ = 0;
}

asio::awaitable<Result<tcp::socket>> txnLane::dial() {
  co_return co_await dialServer(ex_, serverAddr_, fwmark_);
}

asio::awaitable<Result<tcp::socket>> dialServer(const asio::any_io_executor& ex_,
                                                const std::string& serverAddr_, int64_t fwmark) {
  const std::string prefix = "dial tcp " + serverAddr_ + ": ";
  Result<HostPort> hp = splitHostPort(serverAddr_);
  if (!hp) co_return Error::wrap("dial tcp: ", hp.error());

  // The connect time-out covers name resolution and every address tried. Its handler may
  // run after this coroutine has gone on (it was already queued), so it touches only state
  // that it shares ownership of.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    bool done = false;
    bool timedOut = false;
  };
  auto st = std::make_shared<State>(ex_);
  asio::steady_timer timer(ex_);
  timer.expires_after(kConnectTimeout);
  timer.async_wait([st](const std::error_code& ec) {
    if (ec || st->done) return;
    st->timedOut = true;
    st->resolver.cancel();
    std::error_code ignored;
    st->socket.close(ignored);  // ends a connect in progress
  });
  struct Finish {
    State& s;
    asio::steady_timer& t;
    ~Finish() {
      s.done = true;
      t.cancel();
    }
  } finish{*st, timer};

  // An address literal resolves to itself: connect to it directly rather than through the
  // resolver's background thread, which costs two thread hand-offs on every reconnect.
  std::error_code lec;
  const asio::ip::address literal = asio::ip::make_address(hp->host, lec);
  uint16_t port = 0;
  std::error_code cec;
  if (!lec && decimalPort(hp->port, &port)) {
    if (fwmark != 0) {
      if (Error m = openMarked(st->socket, literal.is_v6() ? tcp::v6() : tcp::v4(), fwmark)) {
        co_return Error::wrap(prefix, m);
      }
    }
    auto [oec] = co_await st->socket.async_connect(tcp::endpoint(literal, port), kAsTuple);
    cec = oec;
  } else if (fwmark != 0) {
    auto [rec, endpoints] = co_await st->resolver.async_resolve(
        hp->host, hp->port, tcp::resolver::numeric_service, kAsTuple);
    if (st->timedOut) co_return Error::wrap(prefix, timeoutError());
    if (rec) co_return Error::make("dial tcp: lookup " + hp->host + ": " + rec.message());
    // Each address in turn, as async_connect would, on a socket marked before its connect.
    cec = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      std::error_code ignored;
      st->socket.close(ignored);
      if (Error m = openMarked(st->socket, e.endpoint().protocol(), fwmark)) {
        co_return Error::wrap(prefix, m);
      }
      auto [oec] = co_await st->socket.async_connect(e.endpoint(), kAsTuple);
      cec = oec;
      if (!cec || st->timedOut) break;
    }
  } else {
    auto [rec, endpoints] = co_await st->resolver.async_resolve(
        hp->host, hp->port, tcp::resolver::numeric_service, kAsTuple);
    if (st->timedOut) co_return Error::wrap(prefix, timeoutError());
    if (rec) co_return Error::make("dial tcp: lookup " + hp->host + ": " + rec.message());
    auto [rcec, ep] = co_await asio::async_connect(st->socket, endpoints, kAsTuple);
    (void)ep;
    cec = rcec;
  }
  if (st->timedOut) co_return Error::wrap(prefix, timeoutError());
  if (cec) co_return Error::make(prefix + cec.message());
  Result<tcp::socket> fresh = reregistered(ex_, std::move(st->socket));
  if (!fresh) co_return Error::wrap(prefix, fresh.error());
  co_return std::move(fresh);
}

// The connect left the socket registered for writability too, and with edge-triggered
// readiness every later wait for an answer would then also report "writable": one more
// pass through epoll per transaction, for nothing. A fresh registration asks for
// readability only (a write that must wait adds writability again, as it should).
namespace {
Result<tcp::socket> reregistered(const asio::any_io_executor& ex_, tcp::socket s) {
  std::error_code ec;
  const tcp::endpoint local = s.local_endpoint(ec);
  if (ec) return s;
  const int fd = s.release(ec);
  if (ec) return s;
  tcp::socket fresh(ex_);
  fresh.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return errorFromCode(ec);
  }
  return fresh;
}
}  // namespace

bool txnLane::connectionStale() {
  const auto idle = std::chrono::steady_clock::now() - lastUsed_;
  if (idle >= idleRedial_) return true;
  if (idle < idleCheck_) return false;  // busy: the server closes only idle connections
  // Between requests nothing may arrive: readable means the peer's end of stream (or
  // bytes that answer nothing we sent), either way the connection is done.
  pollfd p{conn_->native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

asio::awaitable<Error> txnLane::ensureConn() {
  if (closed_) co_return closedConnectionError();
  if (conn_ && (reconnectEvery_ <= 0 || count_ < reconnectEvery_)) {
    if (!connectionStale()) co_return Error();
    ++staleDropped_;
  }
  closeLocked();  // the quota of the old connection is used up, or the peer closed it
  Result<tcp::socket> s = co_await dial();
  if (!s) co_return lost_.failed(s.error(), serverAddr_);
  lost_.reached();
  conn_.emplace(std::move(s).value());
  deadline_.emplace(*conn_);
  protocol::TuneTCP(*conn_);
  if (tls_) {
    Result<tls::Stream<tcp::socket>> st =
        co_await startLaneTLS(*tls_, *conn_, *deadline_, timeout_, serverAddr_);
    if (!st) {
      closeLocked();
      co_return st.error();
    }
    stream_.emplace(std::move(st).value());
  }
  lastUsed_ = std::chrono::steady_clock::now();
  co_return Error();
}

asio::awaitable<Result<tls::Stream<tcp::socket>>> startLaneTLS(
    const tls::ClientContext& context, tcp::socket& socket, protocol::Deadline<tcp::socket>& deadline,
    Duration timeout, const std::string& serverAddr) {
  Result<tls::Stream<tcp::socket>> st = tls::Stream<tcp::socket>::client(context, socket);
  if (!st) co_return Error::wrap(serverAddr + ": ", st.error());
  deadline.expiresAfter(txnTimeout(timeout));
  Error e = deadline.timeoutIfExpired(co_await st->handshake());
  deadline.clear();
  if (e) co_return Error::wrap(serverAddr + ": ", e);
  co_return std::move(st);
}

asio::awaitable<Error> writeRequestOn(tcp::socket& socket, LaneTLS& tls, uint32_t id,
                                      ByteView payload, uint32_t reserved) {
  // Two statements, not one ?: with a co_await in each arm: g++ 12 mishandles the
  // temporaries of that form.
  if (tls) co_return co_await protocol::WriteRequestFrame(*tls, id, payload, reserved);
  co_return co_await protocol::WriteRequestFrame(socket, id, payload, reserved);
}

asio::awaitable<Result<protocol::ResponseFrame>> readResponseOn(protocol::FrameReader& reader,
                                                                tcp::socket& socket, LaneTLS& tls) {
  if (tls) co_return co_await reader.readResponse(*tls);
  co_return co_await reader.readResponse(socket);
}

asio::awaitable<Result<Bytes>> txnLane::Do(ByteView payload, uint32_t reserved) {
  AsyncMutex::Guard guard = co_await mu_.lock();
  if (Error e = co_await ensureConn()) co_return e;

  Error err;
  Bytes response;
  {
    // The deadline covers the write and the read, not the connect before them. It lives as
    // long as the connection, so a transaction re-arms a timer that is usually still
    // pending instead of making and cancelling one.
    protocol::Deadline<tcp::socket>& deadline = *deadline_;
    deadline.expiresAfter(txnTimeout(timeout_));
    const uint32_t id = nextRequestID();
    err = co_await writeRequestOn(*conn_, stream_, id, payload, reserved);
    if (!err) {
      Result<protocol::ResponseFrame> frame = co_await readResponseOn(reader_, *conn_, stream_);
      if (frame && reach_) reach_->heard();
      if (!frame) {
        err = frame.error();
      } else if (frame->requestID != id) {
        err = Error::make("request ID mismatch");
      } else {
        response = std::move(frame->payload);
      }
    }
    err = deadline.timeoutIfExpired(err);
    deadline.clear();
  }
  if (err) {
    // The stream's position is unknown now; a late response must never be read as the
    // answer to a later request.
    closeLocked();
    co_return err;
  }
  ++count_;
  lastUsed_ = std::chrono::steady_clock::now();
  co_return response;
}

asio::awaitable<void> txnLane::Close() {
  AsyncMutex::Guard guard = co_await mu_.lock();
  closed_ = true;
  closeLocked();
}

asio::awaitable<void> txnLane::retarget(std::string serverAddr,
                                        std::shared_ptr<tls::ClientContext> tls) {
  AsyncMutex::Guard guard = co_await mu_.lock();
  if (serverAddr == serverAddr_ && tls == tls_) co_return;
  closeLocked();
  serverAddr_ = std::move(serverAddr);
  tls_ = std::move(tls);
}

asio::awaitable<Result<ControlAnswer>> doControlAcross(txnLane& lane,
                                                       const std::vector<ServerChoice>& servers,
                                                       const std::vector<size_t>& order,
                                                       int attempts, ByteView payload,
                                                       uint32_t reserved) {
  Error last = Error::make("no server to try");
  for (int attempt = 1; attempt <= attempts && !order.empty(); ++attempt) {
    const size_t at = order[static_cast<size_t>(attempt - 1) % order.size()];
    co_await lane.retarget(servers[at].address, servers[at].tls);
    Result<Bytes> r = co_await lane.Do(payload, reserved);
    if (r) co_return ControlAnswer{std::move(r).value(), at};
    // A server that TLS does not accept is no transport failure: as with one server.
    if (serverNotAccepted(r.error())) co_return r.error();
    last = r.error();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(50 * std::min(attempt, 6)));
    co_await pause.async_wait(kAsTuple);
  }
  co_return last;
}

asio::awaitable<Result<Bytes>> doControl(txnLane& lane, ByteView payload, uint32_t reserved) {
  Error last;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    Result<Bytes> r = co_await lane.Do(payload, reserved);
    if (r || serverNotAccepted(r.error())) co_return r;
    last = r.error();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(50 * attempt));
    co_await pause.async_wait(kAsTuple);
  }
  co_return last;
}

}  // namespace vx::client
