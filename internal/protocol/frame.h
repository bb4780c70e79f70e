// Frame transport over any Asio stream (a TCP socket, a Unix socket, a test stream):
// anything with async_read_some / async_write_some and an executor. Results are values;
// no exception leaves these functions.
//
// Reading exactly n bytes: the stream ending before the first byte gives the end-of-stream
// error (ErrKind::EndOfStream), ending after some but not all bytes gives "unexpected EOF",
// any other failure is returned unchanged (its code's message); a cancelled operation gives
// the text of asio::error::operation_aborted, which callers holding a Deadline turn into
// a time-out. Readers grow the payload buffer as bytes arrive, so memory follows what the
// peer really sent, not what its header announced.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <asio.hpp>

#include "internal/common/error.h"
#include "internal/protocol/codec.h"

namespace vx::protocol {

struct RequestFrame {
  uint32_t requestID = 0;
  uint32_t reserved = 0;
  std::vector<uint8_t> payload;
};

struct ResponseFrame {
  uint32_t requestID = 0;
  std::vector<uint8_t> payload;
};

// The stream and any payload span must stay valid until the returned awaitable is done.
template <class Stream>
asio::awaitable<Result<RequestFrame>> ReadRequestFrame(Stream& stream);

template <class Stream>
asio::awaitable<Error> WriteResponseFrame(Stream& stream, uint32_t requestID,
                                          std::span<const uint8_t> payload);

template <class Stream>
asio::awaitable<Error> WriteRequestFrame(Stream& stream, uint32_t requestID,
                                         std::span<const uint8_t> payload);

template <class Stream>
asio::awaitable<Result<ResponseFrame>> ReadResponseFrame(Stream& stream);

// Writes all bytes; an empty range writes nothing and succeeds.
template <class Stream>
asio::awaitable<Error> writeAll(Stream& stream, std::span<const uint8_t> bytes);

// TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE 30 s, failures ignored; other sockets untouched.
void TuneTCP(asio::ip::tcp::socket& socket);

namespace frame_detail {
void tuneTCPHandle(int fd);
}
// A TCP socket on another executor type (a strand, a defaulted token) is still TCP.
template <class Executor>
void TuneTCP(asio::basic_stream_socket<asio::ip::tcp, Executor>& socket) {
  if (socket.is_open()) frame_detail::tuneTCPHandle(socket.native_handle());
}
template <class Other>
void TuneTCP(Other&) {}

}  // namespace vx::protocol

#include "internal/protocol/frame_impl.h"
