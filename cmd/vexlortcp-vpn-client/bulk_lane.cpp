#include "cmd/vexlortcp-vpn-client/bulk_lane.h"

#include <utility>

#include "cmd/vexlortcp-vpn-client/sync.h"

namespace vx::client {

pipeLane::pipeLane(const asio::any_io_executor& ex, std::string serverAddr, Duration timeout,
                   int64_t reconnectEvery)
    : ex_(ex),
      serverAddr_(std::move(serverAddr)),
      timeout_(timeout),
      reconnectEvery_(reconnectEvery) {}

pipeLane::pipeLane(const asio::any_io_executor& ex, const LaneSettings& s)
    : pipeLane(ex, s.serverAddr, s.timeout, s.reconnectEvery) {
  tls_ = s.tls;
  lost_ = ConnectWatch(s.lostAfter);
  fwmark_ = s.fwmark;
  reach_ = s.reach;
}

asio::awaitable<Error> pipeLane::connect() {
  drop();
  if (closed_) co_return closedConnectionError();
  Result<asio::ip::tcp::socket> s = co_await dialServer(ex_, serverAddr_, fwmark_);
  if (!s) co_return lost_.failed(s.error(), serverAddr_);
  lost_.reached();
  if (closed_) co_return closedConnectionError();  // close() came during the dial
  auto c = std::make_shared<Conn>(std::move(s).value());
  protocol::TuneTCP(c->socket);
  (void)protocol::TuneLaneSocket(c->socket.native_handle(), socketOptions_);
  if (tls_) {
    Result<tls::Stream<asio::ip::tcp::socket>> st =
        co_await startLaneTLS(*tls_, c->socket, c->deadline, timeout_, serverAddr_);
    if (closed_) co_return closedConnectionError();  // or during the handshake
    if (!st) co_return st.error();
    c->tls.emplace(std::move(st).value());
  }
  conn_ = std::move(c);
  ++gen_;
  co_return Error();
}

asio::awaitable<Error> pipeLane::waitWritable() {
  if (closed_) co_return closedConnectionError();
  const std::shared_ptr<Conn> c = conn_;
  if (!c) co_return closedConnectionError();
  auto [ec] = co_await c->socket.async_wait(asio::ip::tcp::socket::wait_write, kAsTuple);
  if (closed_ || conn_ != c) co_return closedConnectionError();
  if (ec) co_return errorFromCode(ec);
  co_return Error();
}

asio::awaitable<Error> pipeLane::send(uint32_t requestID, protocol::ByteView payload) {
  if (closed_) co_return closedConnectionError();
  const std::shared_ptr<Conn> c = conn_;  // kept alive while the write is pending
  if (!c) co_return closedConnectionError();
  ++c->sent;
  Error e = co_await writeRequestOn(c->socket, c->tls, requestID, payload, 0);
  co_return c->deadline.timeoutIfExpired(e);
}

asio::awaitable<Result<protocol::ResponseFrame>> pipeLane::receive() {
  if (closed_) co_return closedConnectionError();
  const std::shared_ptr<Conn> c = conn_;
  if (!c) co_return closedConnectionError();
  c->deadline.expiresAfter(txnTimeout(timeout_));
  Result<protocol::ResponseFrame> frame = co_await readResponseOn(c->reader, c->socket, c->tls);
  if (frame && reach_) reach_->heard();
  Error err = frame ? Error() : c->deadline.timeoutIfExpired(frame.error());
  c->deadline.clear();
  if (closed_) co_return closedConnectionError();
  if (err) co_return err;
  co_return frame;
}

void pipeLane::drop() {
  if (!conn_) return;
  std::error_code ignored;
  conn_->socket.close(ignored);  // pending operations end with operation_aborted
  conn_.reset();
  ++gen_;
}

void pipeLane::close() {
  closed_ = true;
  drop();
}

}  // namespace vx::client
