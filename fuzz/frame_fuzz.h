// Shared body of the two frame-reader fuzzers. The input is a byte stream behind a two-byte
// prefix:
//   byte 0  chunk seed: how many bytes each read of the stream returns (and each write takes)
//   byte 1  bit 0: the stream ends with a connection reset instead of a clean end;
//           bit 1: that end already comes with the read that returns the last bytes;
//           bits 2-5: 13, 14 and 15 append zero bytes to the stream (64 KiB - 1,
//           64 KiB, 128 KiB + 1), so that short inputs reach payloads past the readers'
//           64 KiB read step and its boundaries; such long streams are slow, so the other
//           values append nothing
//   rest    the bytes of the stream
// Frames are read with the programs' reader, FrameReader, until it fails; first without
// read-ahead (the free readers are exactly that), then as the programs use it. The outcome
// of every read is predicted from the bytes alone: each frame read without read-ahead must
// re-encode to exactly the bytes it was read from (that reader never reads beyond its
// frame), must write back identically through the real writer over short writes, and the
// final failure must be the one the remaining bytes call for. The reader with read-ahead
// must return the same frames and end with the same failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/memory_stream.h"
#include "internal/common/error.h"
#include "internal/common/quote.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/frame.h"

namespace vx::fuzz {

struct FrameRead {
  uint32_t requestID = 0;
  uint32_t reserved = 0;
  std::vector<uint8_t> payload;
  size_t endPos = 0;  // stream position right after the frame was returned
};

template <bool Request>
struct FrameKind {
  static constexpr size_t kHeader = Request ? protocol::kRequestHeaderSize
                                            : protocol::kResponseHeaderSize;
  static constexpr size_t kLengthAt = Request ? 10 : 6;
  static constexpr uint8_t kMagic0 = Request ? 0x55 : 0x4F;
  static constexpr uint8_t kMagic1 = Request ? 0x50 : 0x4B;

  static asio::awaitable<Result<FrameRead>> read(testing::ScriptedStream& s) {
    if constexpr (Request) {
      auto r = co_await protocol::ReadRequestFrame(s);
      if (!r) co_return r.error();
      co_return FrameRead{r->requestID, r->reserved, std::move(r->payload), s.consumed};
    } else {
      auto r = co_await protocol::ReadResponseFrame(s);
      if (!r) co_return r.error();
      co_return FrameRead{r->requestID, 0, std::move(r->payload), s.consumed};
    }
  }
  static asio::awaitable<Result<FrameRead>> readBuffered(testing::ScriptedStream& s,
                                                         protocol::FrameReader& reader) {
    if constexpr (Request) {
      auto r = co_await reader.readRequest(s);
      if (!r) co_return r.error();
      co_return FrameRead{r->requestID, r->reserved, std::move(r->payload), s.consumed};
    } else {
      auto r = co_await reader.readResponse(s);
      if (!r) co_return r.error();
      co_return FrameRead{r->requestID, 0, std::move(r->payload), s.consumed};
    }
  }
  static asio::awaitable<Error> write(testing::ScriptedStream& s, const FrameRead& f) {
    if constexpr (Request) {
      co_return co_await protocol::WriteRequestFrame(s, f.requestID, f.payload);
    } else {
      co_return co_await protocol::WriteResponseFrame(s, f.requestID, f.payload);
    }
  }
  static Result<std::vector<uint8_t>> encode(const FrameRead& f) {
    if constexpr (Request) {
      return protocol::EncodeRequestFrame(f.requestID, f.payload);
    } else {
      return protocol::EncodeResponseFrame(f.requestID, f.payload);
    }
  }
  static std::string badMagic(const uint8_t* h) {
    if constexpr (Request) {
      return "bad request magic";
    } else {
      return "bad response magic: " + quote(std::string_view(reinterpret_cast<const char*>(h), 2));
    }
  }
  static constexpr const char* kTooLarge =
      Request ? "handshake payload too large" : "handshake response too large";
};

// What the reader must report when it stops at `pos`.
struct Expected {
  enum Kind { Frame, EndOfStream, UnexpectedEOF, Message } kind;
  std::string message;  // for Message
  size_t frameLength = 0;
};

template <bool Request>
Expected predict(std::span<const uint8_t> s, size_t pos) {
  using K = FrameKind<Request>;
  const size_t left = s.size() - pos;
  // A short read ends either with the stream's own error or, on a clean end, with the
  // end-of-stream condition when nothing of this read had arrived.
  auto shortRead = [&](bool nothingYet) {
    return Expected{nothingYet ? Expected::EndOfStream : Expected::UnexpectedEOF, {}, 0};
  };
  if (left < K::kHeader) return shortRead(left == 0);
  const uint8_t* h = s.data() + pos;
  if (h[0] != K::kMagic0 || h[1] != K::kMagic1) return {Expected::Message, K::badMagic(h), 0};
  const uint32_t n = protocol::getU32(h + K::kLengthAt);
  if (n > protocol::kMaxFramePayload) return {Expected::Message, K::kTooLarge, 0};
  if (left - K::kHeader < n) return shortRead(left == K::kHeader);
  return {Expected::Frame, {}, K::kHeader + n};
}

// XorInPlace at an arbitrary alignment equals byte-wise XOR and undoes itself.
inline void checkXor(std::span<const uint8_t> bytes, size_t shift) {
  std::vector<uint8_t> buf(bytes.size() + 8);
  uint8_t* p = buf.data() + shift % 8;
  std::copy(bytes.begin(), bytes.end(), p);
  protocol::XorInPlace(p, bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    FUZZ_CHECK(p[i] == uint8_t(bytes[i] ^ protocol::kScrambleByte));
  }
  protocol::XorInPlace(p, bytes.size());
  FUZZ_CHECK(sameBytes({p, bytes.size()}, bytes));
}

template <bool Request>
int runFrameFuzz(const uint8_t* data, size_t size) {
  using K = FrameKind<Request>;
  if (size < 2) return 0;
  const uint8_t chunkSeed = data[0];
  const bool reset = data[1] & 1;
  const bool endWithLastBytes = data[1] & 2;
  static constexpr size_t kPadding[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           65535, 65536, 131073};
  std::vector<uint8_t> bytes(data + 2, data + size);
  bytes.resize(bytes.size() + kPadding[(data[1] >> 2) & 15], 0);
  const std::span<const uint8_t> s(bytes);
  const std::error_code end = reset ? std::error_code(asio::error::connection_reset)
                                    : std::error_code(asio::error::eof);

  asio::io_context io;
  testing::ScriptedStream stream(io);
  scriptInput(stream, s, chunkSeed, end, endWithLastBytes);
  std::vector<FrameRead> frames;
  Error final;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          Result<FrameRead> r = co_await K::read(stream);
          if (!r) {
            final = r.error();
            break;
          }
          frames.push_back(std::move(r).value());
        }
        // Every frame goes back out through the real writer, over writes of varying size.
        for (const FrameRead& f : frames) {
          stream.written.clear();
          Error e = co_await K::write(stream, f);
          FUZZ_CHECK_MSG(!e, e.message());
          Result<std::vector<uint8_t>> enc = K::encode(f);
          FUZZ_CHECK(enc.ok());
          FUZZ_CHECK(sameBytes(stream.written, *enc));
        }
        finished = true;
      },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  io.run();
  FUZZ_CHECK(finished);

  // The buffered reader over the same stream, cut the same way.
  {
    asio::io_context bio;
    testing::ScriptedStream bstream(bio);
    scriptInput(bstream, s, chunkSeed, end, endWithLastBytes);
    protocol::FrameReader reader;
    size_t index = 0;
    Error bfinal;
    bool bfinished = false;
    asio::co_spawn(
        bio,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            Result<FrameRead> r = co_await K::readBuffered(bstream, reader);
            if (!r) {
              bfinal = r.error();
              break;
            }
            FUZZ_CHECK_MSG(index < frames.size(), "buffered reader found an extra frame");
            const FrameRead& want = frames[index++];
            FUZZ_CHECK(r->requestID == want.requestID && r->reserved == want.reserved);
            FUZZ_CHECK(sameBytes(r->payload, want.payload));
            // What it holds is exactly what it read beyond the frame.
            FUZZ_CHECK(r->endPos == want.endPos + reader.buffered());
          }
          bfinished = true;
        },
        [](std::exception_ptr ep) {
          if (ep) std::rethrow_exception(ep);
        });
    bio.run();
    FUZZ_CHECK(bfinished);
    FUZZ_CHECK_MSG(index == frames.size(), "buffered reader lost a frame");
    FUZZ_CHECK_MSG(bfinal.message() == final.message(), bfinal.message() + " != " + final.message());
    FUZZ_CHECK(bfinal.is(ErrKind::EndOfStream) == final.is(ErrKind::EndOfStream));
  }

  size_t pos = 0;
  for (const FrameRead& f : frames) {
    const Expected want = predict<Request>(s, pos);
    FUZZ_CHECK(want.kind == Expected::Frame);
    FUZZ_CHECK_MSG(f.endPos == pos + want.frameLength, "reader consumed past its frame");
    Result<std::vector<uint8_t>> enc = K::encode(f);
    FUZZ_CHECK(enc.ok());
    std::vector<uint8_t> original(s.begin() + ptrdiff_t(pos),
                                  s.begin() + ptrdiff_t(pos + want.frameLength));
    if constexpr (Request) {
      // The writer always sends reserved 0; the reader must have reported the sent value.
      FUZZ_CHECK(f.reserved == protocol::getU32(original.data() + 6));
      protocol::putU32(original.data() + 6, 0);
    }
    FUZZ_CHECK_MSG(sameBytes(*enc, original), hex(*enc) + " != " + hex(original));
    checkXor(f.payload, pos);
    pos += want.frameLength;
  }

  const Expected want = predict<Request>(s, pos);
  FUZZ_CHECK(final.failed());
  switch (want.kind) {
    case Expected::Frame:
      checkFailed(__FILE__, __LINE__, "reader stopped before a complete frame",
                  final.message());
    case Expected::Message:
      FUZZ_CHECK_MSG(final.message() == want.message, final.message());
      break;
    case Expected::EndOfStream:
    case Expected::UnexpectedEOF:
      if (reset) {
        FUZZ_CHECK_MSG(final.message() == end.message(), final.message());
        FUZZ_CHECK(!final.is(ErrKind::EndOfStream));
      } else if (want.kind == Expected::EndOfStream) {
        FUZZ_CHECK_MSG(final.is(ErrKind::EndOfStream), final.message());
      } else {
        FUZZ_CHECK_MSG(final.message() == "unexpected EOF", final.message());
        FUZZ_CHECK(!final.is(ErrKind::EndOfStream));
      }
      break;
  }
  return 0;
}

}  // namespace vx::fuzz
