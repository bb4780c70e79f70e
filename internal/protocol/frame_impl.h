// Template definitions of frame.h; include frame.h, not this file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/common/error.h"
#include "internal/protocol/codec.h"

namespace vx::protocol {

namespace frame_detail {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A payload buffer starts at this size and doubles until it reaches the announced length,
// so a peer that announces a large payload and then sends little costs little memory.
inline constexpr size_t kPayloadStep = 64 * 1024;

// Sockets get the system-call paths; anything else is read and written through
// async_read_some / async_write_some.
template <class T>
struct IsSocket : std::false_type {};
template <class Protocol, class Executor>
struct IsSocket<asio::basic_stream_socket<Protocol, Executor>> : std::true_type {};

// Bytes a non-socket FrameReader may take beyond what it needs in one read. A stream that
// buffers by itself says so with a static kFrameReadAhead (a TLS stream holds whole
// records and asks for none, so that its idle readers hold no buffer).
inline constexpr size_t kStreamScratchSize = 4096;
template <class Stream>
constexpr size_t streamScratchSize() {
  if constexpr (requires { Stream::kFrameReadAhead; }) {
    return Stream::kFrameReadAhead;
  } else {
    return kStreamScratchSize;
  }
}

}  // namespace frame_detail

inline FrameReader::Cursor FrameReader::start() {
  if (heldPos_ >= held_.size()) return Cursor{};
  return Cursor{held_.data() + heldPos_, held_.size() - heldPos_, true};
}

// Keeps what the read did not use. Bytes still in the scratch buffer move into held_ now,
// before the caller can suspend and another connection of this thread reuse the scratch.
inline void FrameReader::finish(const Cursor& c) {
  if (c.n == 0) {
    reset();
  } else if (c.inHeld) {
    heldPos_ = size_t(c.p - held_.data());
  } else {
    held_.assign(c.p, c.p + c.n);
    heldPos_ = 0;
  }
}

// Reads exactly n bytes into p, first from what was received before, then from the stream,
// whose surplus lands in `scratch` and in the cursor. The stream is asked only when the
// cursor is empty, so nothing in the scratch is pending across a suspension. `before` is as
// for the payload's growing reads: bytes of this logical read that arrived in earlier calls.
// The stream ending once anything has arrived is "unexpected EOF", before that it is the
// end-of-stream condition. An empty scratch (a reader without read-ahead) takes exactly n.
template <class Stream>
asio::awaitable<Error> FrameReader::fill(Stream& stream, std::span<uint8_t> scratch, Cursor& c,
                                         uint8_t* p, size_t n, size_t before) {
  size_t got = 0;
  while (got < n) {
    if (c.n > 0) {
      const size_t k = std::min(c.n, n - got);
      std::memcpy(p + got, c.p, k);
      c.p += k;
      c.n -= k;
      got += k;
      if (c.n == 0 && c.inHeld) {
        reset();
        c.inHeld = false;
      }
      continue;
    }
    std::error_code ec;
    size_t k = 0;
    if constexpr (frame_detail::IsSocket<Stream>::value) {
      if (!c.more) {
        auto [wec] = co_await stream.async_wait(asio::socket_base::wait_read,
                                                frame_detail::kAsTuple);
        if (wec) co_return errorFromCode(wec);
      }
      if (!stream.is_open()) co_return errorFromCode(asio::error::bad_descriptor);
      const frame_detail::IoResult r = frame_detail::receiveSome(
          stream.native_handle(), p + got, n - got, scratch.data(), scratch.size());
      if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) {
        c.more = false;  // woken without data: wait again
        continue;
      }
      ec = r.ec ? r.ec : (r.n == 0 ? std::error_code(asio::error::eof) : std::error_code());
      k = r.n;
      c.more = !ec && k == n - got + scratch.size();
    } else {
      const std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(p + got, n - got),
                                                        asio::buffer(scratch.data(), scratch.size())};
      auto [rec, rk] = co_await stream.async_read_some(bufs, frame_detail::kAsTuple);
      ec = rec;
      k = rk;
    }
    const size_t direct = std::min(k, n - got);
    got += direct;
    if (k > direct) {
      c.p = scratch.data();
      c.n = k - direct;
      c.inHeld = false;
    }
    if (got >= n) co_return Error();  // the last bytes count even when an error came with them
    if (ec == asio::error::eof || (!ec && k == 0)) {
      co_return (before + got == 0) ? endOfStreamError() : unexpectedEOFError();
    }
    if (ec) co_return errorFromCode(ec);  // operation_aborted included: callers map it
  }
  co_return Error();
}

// The payload grows step by step (kPayloadStep, doubling) as its bytes arrive: a header's
// announcement alone reserves at most one step.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>>> FrameReader::payload(Stream& stream,
                                                                  std::span<uint8_t> scratch,
                                                                  Cursor& c, size_t n,
                                                                  std::vector<uint8_t> out,
                                                                  size_t have) {
  size_t size = std::min(n, std::max(have, frame_detail::kPayloadStep));
  while (have < n) {
    out.reserve(size);
    out.resize(size);
    if (Error e = co_await fill(stream, scratch, c, out.data() + have, size - have, have)) {
      co_return e;
    }
    have = size;
    size = std::min(n, size * 2);
  }
  XorInPlace(out.data(), out.size());
  co_return out;
}

template <class Stream>
asio::awaitable<Error> FrameReader::discard(Stream& stream, std::span<uint8_t> scratch, Cursor& c,
                                            size_t n, size_t before) {
  // What lands here is never looked at, so every connection of the thread may share it.
  static thread_local std::array<uint8_t, 2048> sink;
  while (n > 0) {
    const size_t k = std::min(n, sink.size());
    if (Error e = co_await fill(stream, scratch, c, sink.data(), k, before)) co_return e;
    n -= k;
    before += k;
  }
  co_return Error();
}

inline void FrameReader::park(Cursor& c) {
  if (c.n == 0 || c.inHeld) return;
  held_.assign(c.p, c.p + c.n);
  heldPos_ = 0;
  c.p = held_.data();
  c.inHeld = true;
}

template <class Stream, class Header, size_t HeaderSize>
asio::awaitable<Result<std::pair<Header, FrameReader::Body>>> FrameReader::readFrame(
    Stream& stream, Result<Header> (*decode)(const uint8_t (&)[HeaderSize]), PayloadGate* gate) {
  std::vector<uint8_t> own;  // the scratch of a non-socket stream
  std::span<uint8_t> scratch;  // stays empty without read-ahead
  if (readAhead_) {
    if constexpr (frame_detail::IsSocket<Stream>::value) {
      scratch = frame_detail::readScratch();
    } else {
      own.resize(frame_detail::streamScratchSize<Stream>());
      scratch = own;
    }
  }
  Cursor c = start();
  uint8_t h[HeaderSize];
  Error e = co_await fill(stream, scratch, c, h, sizeof h, 0);
  if (e) {
    reset();
    co_return e;
  }
  Result<Header> hdr = decode(h);
  if (!hdr) {
    reset();
    co_return hdr.error();
  }
  Body body;
  const size_t n = hdr->length;
  size_t have = 0;
  if (gate != nullptr && n > 0) {
    // The first byte tells the kind, and with it how long the payload may be.
    body.payload.resize(1);
    if (Error fe = co_await fill(stream, scratch, c, body.payload.data(), 1, 0)) {
      reset();
      co_return fe;
    }
    have = 1;
    const uint8_t first = body.payload[0] ^ kScrambleByte;
    if (n > gate->limitFor(first)) {
      // The start is read first: the reply to some kinds depends on the session it names,
      // and so may the bound (a second look at it).
      const size_t keep = std::min(n, kDroppedPrefix);
      body.payload.resize(keep);
      if (keep > 1) {
        if (Error pe = co_await fill(stream, scratch, c, body.payload.data() + 1, keep - 1, 1)) {
          reset();
          co_return pe;
        }
      }
      have = keep;
      std::array<uint8_t, kDroppedPrefix> start{};
      std::copy_n(body.payload.begin(), keep, start.begin());
      XorInPlace(start.data(), keep);
      if (keep < kDroppedPrefix || n > gate->limitForStart(start)) {
        // Dropped: its start is kept, unscrambled.
        std::copy_n(start.begin(), keep, body.payload.begin());
        if (Error de = co_await discard(stream, scratch, c, n - keep, keep)) {
          reset();
          co_return de;
        }
        body.dropped = n;
        finish(c);
        co_return std::make_pair(*hdr, std::move(body));
      }
    }
    if (!gate->tryHold(n)) {
      park(c);  // the wait below lets other connections use the scratch
      if (!co_await gate->hold(n)) {
        reset();
        co_return timeoutError();
      }
    }
    body.held = PayloadHold(gate, n);
  }
  Result<std::vector<uint8_t>> bytes =
      co_await payload(stream, scratch, c, n, std::move(body.payload), have);
  if (!bytes) {
    reset();
    co_return bytes.error();
  }
  body.payload = std::move(bytes).value();
  finish(c);
  co_return std::make_pair(*hdr, std::move(body));
}

template <class Stream>
asio::awaitable<Result<RequestFrame>> FrameReader::readRequest(Stream& stream, PayloadGate* gate) {
  auto f = co_await readFrame(stream, &DecodeRequestHeader, gate);
  if (!f) co_return f.error();
  Body& b = f->second;
  co_return RequestFrame{f->first.requestID, f->first.reserved, std::move(b.payload), b.dropped,
                         std::move(b.held)};
}

template <class Stream>
asio::awaitable<Result<ResponseFrame>> FrameReader::readResponse(Stream& stream) {
  auto f = co_await readFrame(stream, &DecodeResponseHeader, nullptr);
  if (!f) co_return f.error();
  co_return ResponseFrame{f->first.requestID, std::move(f->second.payload)};
}

namespace frame_detail {

// A frame of `size` bytes, built by `encode` into the buffer it is given, written at once.
template <class Stream, class Encode>
asio::awaitable<Error> writeFrame(Stream& stream, size_t size, Encode encode) {
  if constexpr (IsSocket<Stream>::value) {
    const std::span<uint8_t> w = writeScratch();
    if (size <= w.size()) {
      encode(w.data());
      if (!stream.is_open()) co_return errorFromCode(asio::error::bad_descriptor);
      const IoResult r = sendSome(stream.native_handle(), w.data(), size);
      if (r.n == size) co_return Error();
      if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) {
        co_return errorFromCode(r.ec);
      }
      // The socket is full. The rest leaves the shared scratch before this coroutine waits.
      const std::vector<uint8_t> rest(w.data() + r.n, w.data() + size);
      co_return co_await writeAll(stream, std::span<const uint8_t>(rest));
    }
  }
  std::vector<uint8_t> frame(size);
  encode(frame.data());
  co_return co_await writeAll(stream, std::span<const uint8_t>(frame));
}

}  // namespace frame_detail

template <class Stream>
asio::awaitable<Error> writeAll(Stream& stream, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto [ec, k] = co_await stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                    frame_detail::kAsTuple);
    if (ec) co_return errorFromCode(ec);
    if (k == 0) co_return Error::make("short write");  // no progress: do not spin
    bytes = bytes.subspan(std::min(k, bytes.size()));
  }
  co_return Error();
}

template <class Send>
Error SendResponseFrameNowWith(Send&& send, uint32_t requestID, std::span<const uint8_t> payload,
                               std::vector<uint8_t>& rest) {
  if (payload.size() > kMaxFramePayload) return Error::make("response frame payload too large");
  const size_t size = kResponseHeaderSize + payload.size();
  const std::span<uint8_t> w = frame_detail::writeScratch();
  std::vector<uint8_t> own;  // a frame beyond the thread's buffer: rare
  uint8_t* frame = w.data();
  if (size > w.size()) {
    own.resize(size);
    frame = own.data();
  }
  EncodeResponseFrameInto(frame, requestID, payload);
  const SendResult r = send(std::span<const uint8_t>(frame, size));
  if (r.n == size) return Error();
  if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) {
    return errorFromCode(r.ec);
  }
  rest.assign(frame + r.n, frame + size);
  return Error();
}

template <class Stream>
asio::awaitable<Result<RequestFrame>> ReadRequestFrame(Stream& stream) {
  FrameReader reader = FrameReader::exact();
  co_return co_await reader.readRequest(stream);
}

template <class Stream>
asio::awaitable<Result<ResponseFrame>> ReadResponseFrame(Stream& stream) {
  FrameReader reader = FrameReader::exact();
  co_return co_await reader.readResponse(stream);
}

template <class Stream>
asio::awaitable<Error> WriteResponseFrame(Stream& stream, uint32_t requestID,
                                          std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) co_return Error::make("response frame payload too large");
  co_return co_await frame_detail::writeFrame(
      stream, kResponseHeaderSize + payload.size(),
      [requestID, payload](uint8_t* out) { EncodeResponseFrameInto(out, requestID, payload); });
}

template <class Stream>
asio::awaitable<Error> WriteRequestFrame(Stream& stream, uint32_t requestID,
                                         std::span<const uint8_t> payload, uint32_t reserved) {
  if (payload.size() > kMaxFramePayload) co_return Error::make("request frame payload too large");
  co_return co_await frame_detail::writeFrame(
      stream, kRequestHeaderSize + payload.size(), [requestID, payload, reserved](uint8_t* out) {
        EncodeRequestFrameInto(out, requestID, payload, reserved);
      });
}

}  // namespace vx::protocol
