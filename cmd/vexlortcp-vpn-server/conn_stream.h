// The byte stream of one accepted connection: the TCP socket itself, or TLS over it once the
// client has started TLS. The connection reads its requests and writes its responses
// through this one type, and so does the thread that answers a waiting PULL; neither knows
// which of the two it is. Plain TCP keeps the socket's own fast paths (a receive into the
// thread's scratch buffer, one send per response); TLS goes through tls::Stream.
//
// Threading: the stream belongs to the connection's coroutine on the socket's io_context,
// like the socket. The one exception is sendNow, which another thread may call while that
// coroutine is known to leave the stream alone (it waits in a PULL, no read or write of its
// runs); the caller makes sure that close() cannot run meanwhile (conn.cpp's ConnAnswer does,
// under its lock). Whatever sendNow could not send is written next by the stream's own
// coroutine, through writeAll, from where sendNow stopped.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/common/error.h"
#include "internal/protocol/frame.h"
#include "internal/tls/tls.h"

namespace vx::server {

// What a connection's first byte makes of it: a TLS handshake record starts TLS (when the
// server has it), anything else is a base client, served unless TLS is required.
enum class FirstByte { plain, tls, plainRefused };
FirstByte classifyFirstByte(uint8_t first, bool tlsOn, bool tlsRequired);

class ConnStream {
 public:
  explicit ConnStream(asio::ip::tcp::socket socket);
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  bool isOpen() const { return socket_.is_open(); }
  bool isTLS() const { return tls_.has_value(); }
  // The TLS peer sent key updates faster than allowed, and reads fail from then on.
  bool keyUpdatesRefused() const { return tls_ && tls_->keyUpdatesRefused(); }

  // The first byte the client sent, left on the stream (before TLS has started).
  asio::awaitable<Result<uint8_t>> peekFirstByte();
  // The bytes waiting at the start of the stream, copied into `into` but left on it; waits
  // until there is at least one (before TLS has started).
  asio::awaitable<Result<size_t>> peek(std::span<uint8_t> into);
  // Takes `n` bytes that peek() has seen off the stream; they are there, so nothing waits.
  Error skip(size_t n);
  // The server's side of a TLS handshake; from then on every byte goes through TLS.
  asio::awaitable<Error> startTLS(const tls::ServerContext& context);

  asio::awaitable<Result<protocol::RequestFrame>> readRequest(protocol::FrameReader& reader,
                                                              protocol::PayloadGate* gate);
  // One response frame, sent as far as the stream takes it at once; the part it did not take
  // lands in `rest`, for writeAll. The error is what stopped the send.
  Error sendResponseNow(uint32_t requestID, std::span<const uint8_t> payload,
                        std::vector<uint8_t>& rest);
  // Bytes sent as far as the stream takes them at once (would_block: it took no more). See
  // the threading note above for the one caller on another thread.
  protocol::SendResult sendNow(std::span<const uint8_t> bytes);
  // The bytes written whole, waiting for the socket as needed.
  asio::awaitable<Error> writeAll(std::span<const uint8_t> bytes);

  void close();

 private:
  asio::ip::tcp::socket socket_;
  const int fd_;  // the socket's descriptor, as sendNow uses it (-1: none)
  // Set once the client has started TLS; it refers to socket_.
  std::optional<tls::Stream<asio::ip::tcp::socket>> tls_;
};

}  // namespace vx::server
