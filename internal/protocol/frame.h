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
//
// Every frame is read by FrameReader, the one reader code path: the server's connections
// and the client's lanes keep one per connection, which may read ahead so that one frame
// normally costs one read. The free readers are a FrameReader without read-ahead: they take
// exactly one frame's bytes from the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "internal/common/error.h"
#include "internal/protocol/codec.h"

namespace vx::protocol {

// What a server lets one request payload cost, asked by FrameReader::readRequest once the
// header and the payload's first byte are in. A payload longer than its kind can
// legitimately be is read through a small buffer and dropped; the others are held only
// within the gate's budget, and the reader waits (reading nothing more from the peer) until
// the budget has room.
class PayloadGate {
 public:
  virtual ~PayloadGate() = default;
  // The longest payload that a request beginning with `first` (unscrambled) can be.
  virtual size_t limitFor(uint8_t first) = 0;
  // A second look at a payload longer than limitFor allows, once its first kDroppedPrefix
  // bytes are in (unscrambled; `start` holds them all): a request that names a session the
  // gate trusts may be allowed more. The default allows nothing more.
  virtual size_t limitForStart(std::span<const uint8_t> start) { return limitFor(start[0]); }
  // Takes n bytes of the budget without waiting; false when it has no room now.
  virtual bool tryHold(size_t n) = 0;
  // Takes n bytes, waiting for room; false when the caller gives up (a deadline passed).
  virtual asio::awaitable<bool> hold(size_t n) = 0;
  virtual void release(size_t n) = 0;
};

// Bytes held of a gate's budget, released when the hold goes.
class PayloadHold {
 public:
  PayloadHold() = default;
  PayloadHold(PayloadGate* gate, size_t n) : gate_(gate), n_(n) {}
  PayloadHold(PayloadHold&& o) noexcept : gate_(o.gate_), n_(o.n_) { o.gate_ = nullptr; }
  PayloadHold& operator=(PayloadHold&& o) noexcept {
    if (this != &o) {
      reset();
      gate_ = o.gate_;
      n_ = o.n_;
      o.gate_ = nullptr;
    }
    return *this;
  }
  PayloadHold(const PayloadHold&) = delete;
  PayloadHold& operator=(const PayloadHold&) = delete;
  ~PayloadHold() { reset(); }
  void reset() {
    if (gate_ != nullptr) gate_->release(n_);
    gate_ = nullptr;
  }

 private:
  PayloadGate* gate_ = nullptr;
  size_t n_ = 0;
};

// What a dropped payload keeps of its start: the first byte and a session id.
inline constexpr size_t kDroppedPrefix = 17;

struct RequestFrame {
  uint32_t requestID = 0;
  uint32_t reserved = 0;
  std::vector<uint8_t> payload;
  // Set when a gate dropped the payload as too long for its kind: its announced length.
  // `payload` then holds its first kDroppedPrefix bytes alone (all of a shorter one).
  size_t dropped = 0;
  PayloadHold held;  // the payload's share of the gate's budget, until the frame goes
};

struct ResponseFrame {
  uint32_t requestID = 0;
  std::vector<uint8_t> payload;
};

// The stream and any payload span must stay valid until the returned awaitable is done.
// FrameReader::exact().readRequest: exactly the frame's bytes are taken from the stream.
template <class Stream>
asio::awaitable<Result<RequestFrame>> ReadRequestFrame(Stream& stream);

// The writers build the frame, header and payload together, and write it at once. On a
// socket they build it in a per-thread buffer and send it with one non-blocking send; only
// the part that the socket could not take at once is copied into a buffer of its own and
// written as the socket drains.
template <class Stream>
asio::awaitable<Error> WriteResponseFrame(Stream& stream, uint32_t requestID,
                                          std::span<const uint8_t> payload);

template <class Stream>
asio::awaitable<Error> WriteRequestFrame(Stream& stream, uint32_t requestID,
                                         std::span<const uint8_t> payload,
                                         uint32_t reserved = 0);

// FrameReader::exact().readResponse.
template <class Stream>
asio::awaitable<Result<ResponseFrame>> ReadResponseFrame(Stream& stream);

// The frames of one connection, read with as few system calls as the bytes allow. On a
// socket it waits for readability instead of trying a read first (after a request or a
// response has gone out, the answer or the next request cannot be there yet), then takes
// header, payload and whatever else is waiting in one receive, the surplus into a per-thread
// scratch buffer. Bytes beyond the returned frame (a peer that sent the next one early) are
// kept here and served first by the next read, so nothing is lost or reordered; they are
// the only memory a reader holds between frames, none at all while the peer is idle. Other
// streams read through async_read_some with the same buffering.
//
// Outcomes are those of the free readers: the same frames, the same end-of-stream versus
// "unexpected EOF" distinction (counted per header and per payload), the same errors. After
// a failure the kept bytes are dropped; the connection is to be closed anyway.
//
// One reader per connection, used by one task at a time; reset() when the connection is
// replaced. The scratch buffer holds data only between a receive and the return to the
// caller, never across a suspension, so every connection of a thread can share it.
//
// FrameReader::exact() makes a reader that never reads ahead: each read takes exactly its
// frame's bytes from the stream and keeps nothing, at the cost of a read or two more per
// frame. The free readers are that reader.
class FrameReader {
 public:
  FrameReader() = default;
  static FrameReader exact() {
    FrameReader r;
    r.readAhead_ = false;
    return r;
  }

  // With a gate, the payload is bounded by it (see PayloadGate).
  template <class Stream>
  asio::awaitable<Result<RequestFrame>> readRequest(Stream& stream, PayloadGate* gate = nullptr);
  template <class Stream>
  asio::awaitable<Result<ResponseFrame>> readResponse(Stream& stream);

  // Bytes received beyond the last frame returned, not yet handed out.
  size_t buffered() const { return held_.size() - heldPos_; }
  void reset() {
    held_ = std::vector<uint8_t>();
    heldPos_ = 0;
  }

 private:
  // Unconsumed received bytes during one read: in held_ or in the scratch buffer.
  struct Cursor {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool inHeld = false;
    // The last receive filled every buffer and may have left more behind: the next one is
    // tried before waiting. Otherwise waiting comes first.
    bool more = false;
  };

  Cursor start();
  void finish(const Cursor& c);
  template <class Stream>
  asio::awaitable<Error> fill(Stream& stream, std::span<uint8_t> scratch, Cursor& c, uint8_t* p,
                              size_t n, size_t before);
  // The payload's n bytes; the first `have` of them are in out already.
  template <class Stream>
  asio::awaitable<Result<std::vector<uint8_t>>> payload(Stream& stream,
                                                        std::span<uint8_t> scratch, Cursor& c,
                                                        size_t n, std::vector<uint8_t> out = {},
                                                        size_t have = 0);
  // Reads n bytes through a small buffer and forgets them; `before` bytes of the same
  // payload came earlier.
  template <class Stream>
  asio::awaitable<Error> discard(Stream& stream, std::span<uint8_t> scratch, Cursor& c,
                                 size_t n, size_t before);
  // Moves received bytes that wait in the shared scratch buffer into held_, before a wait
  // that lets other connections of the thread use the scratch.
  void park(Cursor& c);
  // One frame: a header of HeaderSize bytes that `decode` checks, then its payload.
  struct Body {
    std::vector<uint8_t> payload;
    size_t dropped = 0;
    PayloadHold held;
  };
  template <class Stream, class Header, size_t HeaderSize>
  asio::awaitable<Result<std::pair<Header, Body>>> readFrame(
      Stream& stream, Result<Header> (*decode)(const uint8_t (&)[HeaderSize]),
      PayloadGate* gate);

  std::vector<uint8_t> held_;
  size_t heldPos_ = 0;
  bool readAhead_ = true;
};

// Writes all bytes; an empty range writes nothing and succeeds.
template <class Stream>
asio::awaitable<Error> writeAll(Stream& stream, std::span<const uint8_t> bytes);

// TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE 30 s, failures ignored; other sockets untouched.
void TuneTCP(asio::ip::tcp::socket& socket);

// One non-blocking send of as much as the socket's descriptor takes at once, without
// SIGPIPE: the bytes sent and the error that stopped the send (would_block when the socket
// was full). For a frame that a thread other than the socket's own sends.
struct SendResult {
  std::error_code ec;
  size_t n = 0;
};
SendResult SendNow(int fd, std::span<const uint8_t> bytes);

// The start of WriteResponseFrame on a socket's descriptor, without a coroutine: the frame
// is built in the thread's write buffer and sent with one non-blocking send. What the
// socket could not take at once lands in `rest`, for the caller to write as the socket
// drains; the error is what stopped the send (or the frame too large).
Error SendResponseFrameNow(int fd, uint32_t requestID, std::span<const uint8_t> payload,
                           std::vector<uint8_t>& rest);
// The same through any sender that does not wait, `send(span) -> SendResult` (a TLS
// stream's writeNow): the frame built in the thread's write buffer, handed over once.
template <class Send>
Error SendResponseFrameNowWith(Send&& send, uint32_t requestID, std::span<const uint8_t> payload,
                               std::vector<uint8_t>& rest);

namespace frame_detail {
void tuneTCPHandle(int fd);

// Per-thread buffers of the socket paths, allocated on first use; their pages are touched
// only as far as frames reach.
inline constexpr size_t kScratchSize = 64 * 1024;
std::span<uint8_t> readScratch();
std::span<uint8_t> writeScratch();

// One non-blocking receive into a, then b (recvmsg): the byte count, 0 at the end of the
// stream, or the error (would_block included).
struct IoResult {
  std::error_code ec;
  size_t n = 0;
};
IoResult receiveSome(int fd, uint8_t* a, size_t an, uint8_t* b, size_t bn);
// Non-blocking send of as much as the socket takes, without SIGPIPE: the bytes sent, and
// the error that stopped it (would_block when the socket was full).
IoResult sendSome(int fd, const uint8_t* p, size_t n);
}  // namespace frame_detail
// A TCP socket on another executor type (a strand, a defaulted token) is still TCP.
template <class Executor>
void TuneTCP(asio::basic_stream_socket<asio::ip::tcp, Executor>& socket) {
  if (socket.is_open()) frame_detail::tuneTCPHandle(socket.native_handle());
}
template <class Other>
void TuneTCP(Other&) {}

}  // namespace vx::protocol

#include "internal/protocol/frame_impl.h"
