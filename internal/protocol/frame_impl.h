// Template definitions of frame.h; include frame.h, not this file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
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

// Reads exactly n bytes into p. `before` counts bytes of the same logical read that arrived
// in earlier calls: the stream ending once anything has arrived is "unexpected EOF", before
// that it is the end-of-stream condition.
template <class Stream>
asio::awaitable<Error> readFull(Stream& stream, uint8_t* p, size_t n, size_t before) {
  size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await stream.async_read_some(asio::buffer(p + got, n - got), kAsTuple);
    got += k;
    if (got >= n) co_return Error();  // the last bytes count even when an error came with them
    if (ec == asio::error::eof || (!ec && k == 0)) {
      // A read that returns nothing without an error is the end of the stream as well;
      // treating it so keeps the loop bounded on odd stream types.
      co_return (before + got == 0) ? endOfStreamError() : unexpectedEOFError();
    }
    if (ec) co_return errorFromCode(ec);  // operation_aborted included: callers map it
  }
  co_return Error();
}

// Reads an n-byte payload, growing the buffer as the bytes come rather than allocating
// the announced length up front.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>>> readPayload(Stream& stream, size_t n) {
  std::vector<uint8_t> payload;
  size_t have = 0;
  size_t size = std::min(n, kPayloadStep);
  while (have < n) {
    payload.reserve(size);  // exact: no hidden geometric over-allocation by resize
    payload.resize(size);
    if (Error e = co_await readFull(stream, payload.data() + have, size - have, have)) {
      co_return e;
    }
    have = size;
    size = std::min(n, size * 2);
  }
  XorInPlace(payload.data(), payload.size());
  co_return payload;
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

template <class Stream>
asio::awaitable<Result<RequestFrame>> ReadRequestFrame(Stream& stream) {
  uint8_t h[kRequestHeaderSize];
  if (Error e = co_await frame_detail::readFull(stream, h, sizeof h, 0)) co_return e;
  Result<RequestHeader> hdr = DecodeRequestHeader(h);
  if (!hdr) co_return hdr.error();
  Result<std::vector<uint8_t>> payload = co_await frame_detail::readPayload(stream, hdr->length);
  if (!payload) co_return payload.error();
  co_return RequestFrame{hdr->requestID, hdr->reserved, std::move(payload).value()};
}

template <class Stream>
asio::awaitable<Result<ResponseFrame>> ReadResponseFrame(Stream& stream) {
  uint8_t h[kResponseHeaderSize];
  if (Error e = co_await frame_detail::readFull(stream, h, sizeof h, 0)) co_return e;
  Result<ResponseHeader> hdr = DecodeResponseHeader(h);
  if (!hdr) co_return hdr.error();
  Result<std::vector<uint8_t>> payload = co_await frame_detail::readPayload(stream, hdr->length);
  if (!payload) co_return payload.error();
  co_return ResponseFrame{hdr->requestID, std::move(payload).value()};
}

template <class Stream>
asio::awaitable<Error> WriteResponseFrame(Stream& stream, uint32_t requestID,
                                          std::span<const uint8_t> payload) {
  Result<std::vector<uint8_t>> frame = EncodeResponseFrame(requestID, payload);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(stream, std::span<const uint8_t>(*frame));
}

template <class Stream>
asio::awaitable<Error> WriteRequestFrame(Stream& stream, uint32_t requestID,
                                         std::span<const uint8_t> payload) {
  Result<std::vector<uint8_t>> frame = EncodeRequestFrame(requestID, payload);
  if (!frame) co_return frame.error();
  co_return co_await writeAll(stream, std::span<const uint8_t>(*frame));
}

}  // namespace vx::protocol
