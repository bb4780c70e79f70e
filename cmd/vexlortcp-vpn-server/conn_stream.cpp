// See conn_stream.h: the one place where plain TCP and TLS part ways.
#include "cmd/vexlortcp-vpn-server/conn_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

namespace vx::server {

FirstByte classifyFirstByte(uint8_t first, bool tlsOn, bool tlsRequired) {
  if (tlsOn && first == tls::kHandshakeRecordType) return FirstByte::tls;
  return tlsOn && tlsRequired ? FirstByte::plainRefused : FirstByte::plain;
}

ConnStream::ConnStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), fd_(socket_.is_open() ? socket_.native_handle() : -1) {}

asio::awaitable<Result<uint8_t>> ConnStream::peekFirstByte() {
  co_return co_await tls::peekFirstByte(socket_);
}

asio::awaitable<Result<size_t>> ConnStream::peek(std::span<uint8_t> into) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return static_cast<size_t>(n);
    if (n == 0) co_return endOfStreamError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return errorFromCode(std::error_code(errno, std::system_category()));
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return errorFromCode(ec);
  }
}

Error ConnStream::skip(size_t n) {
  uint8_t scratch[512];
  while (n > 0) {
    const ssize_t got = ::recv(fd_, scratch, std::min(n, sizeof scratch), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errorFromCode(std::error_code(errno, std::system_category()));
    if (got == 0) return unexpectedEOFError();
    n -= static_cast<size_t>(got);
  }
  return Error();
}

asio::awaitable<Error> ConnStream::startTLS(const tls::ServerContext& context) {
  Result<tls::Stream<asio::ip::tcp::socket>> st =
      tls::Stream<asio::ip::tcp::socket>::server(context, socket_);
  if (!st) co_return st.error();
  tls_.emplace(std::move(st).value());
  co_return co_await tls_->handshake();
}

asio::awaitable<Result<protocol::RequestFrame>> ConnStream::readRequest(
    protocol::FrameReader& reader, protocol::PayloadGate* gate) {
  if (tls_) co_return co_await reader.readRequest(*tls_, gate);
  co_return co_await reader.readRequest(socket_, gate);
}

Error ConnStream::sendResponseNow(uint32_t requestID, std::span<const uint8_t> payload,
                                  std::vector<uint8_t>& rest) {
  return protocol::SendResponseFrameNowWith(
      [this](std::span<const uint8_t> b) { return sendNow(b); }, requestID, payload, rest);
}

protocol::SendResult ConnStream::sendNow(std::span<const uint8_t> bytes) {
  if (!tls_) return protocol::SendNow(fd_, bytes);
  const tls::Stream<asio::ip::tcp::socket>::WriteNow r = tls_->writeNow(bytes);
  return {r.ec, r.n};
}

asio::awaitable<Error> ConnStream::writeAll(std::span<const uint8_t> bytes) {
  if (tls_) co_return co_await protocol::writeAll(*tls_, bytes);
  co_return co_await protocol::writeAll(socket_, bytes);
}

void ConnStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vx::server
