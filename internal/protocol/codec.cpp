#include "internal/protocol/codec.h"

#include <cstring>
#include <string_view>

#include "internal/common/quote.h"

namespace vx::protocol {

namespace {

// The multiplication repeats the byte in all eight positions, giving 0x5C5C5C5C5C5C5C5C; as the
// bytes are equal, the machine's byte order does not matter.
constexpr uint64_t kScrambleWord = 0x0101010101010101ull * kScrambleByte;

// memcpy keeps the word access free of aliasing and alignment UB; at -O1 and above it
// compiles to a single load/store.
inline void xorWord(uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  w ^= kScrambleWord;
  std::memcpy(p, &w, sizeof w);
}

}  // namespace

void XorInPlace(uint8_t* data, size_t n) {
  if (n == 0) return;
  uint8_t* p = data;
  // Single bytes until p is 8-aligned: an address ending in 5 takes three steps, fewer if n runs
  // out first.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    *p++ ^= kScrambleByte;
    --n;
  }
  // With 200 aligned bytes, three blocks leave 8, one word takes those, and the byte loop has
  // nothing to do.
  while (n >= 64) {
    for (int i = 0; i < 8; ++i) xorWord(p + 8 * i);
    p += 64;
    n -= 64;
  }
  while (n >= 8) {
    xorWord(p);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    *p++ ^= kScrambleByte;
    --n;
  }
}

Result<RequestHeader> DecodeRequestHeader(const uint8_t (&h)[kRequestHeaderSize]) {
  if (h[0] != 0x55 || h[1] != 0x50) return Error::make("bad request magic");
  RequestHeader r{getU32(h + 2), getU32(h + 6), getU32(h + 10)};
  // A length equal to the limit passes. The reserved field is returned unchecked.
  if (r.length > kMaxFramePayload) return Error::make("handshake payload too large");
  return r;
}

Result<ResponseHeader> DecodeResponseHeader(const uint8_t (&h)[kResponseHeaderSize]) {
  if (h[0] != 0x4F || h[1] != 0x4B) {
    return Error::make("bad response magic: " +
                       quote(std::string_view(reinterpret_cast<const char*>(h), 2)));
  }
  ResponseHeader r{getU32(h + 2), getU32(h + 6)};
  if (r.length > kMaxFramePayload) return Error::make("handshake response too large");
  return r;
}

size_t EncodeRequestFrameInto(uint8_t* out, uint32_t requestID,
                              std::span<const uint8_t> payload, uint32_t reserved) {
  out[0] = 0x55;
  out[1] = 0x50;
  putU32(out + 2, requestID);
  putU32(out + 6, reserved);
  putU32(out + 10, uint32_t(payload.size()));
  if (!payload.empty()) {
    std::memcpy(out + kRequestHeaderSize, payload.data(), payload.size());
    XorInPlace(out + kRequestHeaderSize, payload.size());
  }
  return kRequestHeaderSize + payload.size();
}

size_t EncodeResponseFrameInto(uint8_t* out, uint32_t requestID,
                               std::span<const uint8_t> payload) {
  out[0] = 0x4F;
  out[1] = 0x4B;
  putU32(out + 2, requestID);
  putU32(out + 6, uint32_t(payload.size()));
  if (!payload.empty()) {
    std::memcpy(out + kResponseHeaderSize, payload.data(), payload.size());
    XorInPlace(out + kResponseHeaderSize, payload.size());
  }
  return kResponseHeaderSize + payload.size();
}

Result<std::vector<uint8_t>> EncodeRequestFrame(uint32_t requestID,
                                                std::span<const uint8_t> payload) {
  // This limit also keeps the uint32_t cast of the size in the header lossless.
  if (payload.size() > kMaxFramePayload) return Error::make("request frame payload too large");
  std::vector<uint8_t> frame(kRequestHeaderSize + payload.size());
  EncodeRequestFrameInto(frame.data(), requestID, payload);
  return frame;
}

Result<std::vector<uint8_t>> EncodeResponseFrame(uint32_t requestID,
                                                 std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFramePayload) return Error::make("response frame payload too large");
  std::vector<uint8_t> frame(kResponseHeaderSize + payload.size());
  EncodeResponseFrameInto(frame.data(), requestID, payload);
  return frame;
}

}  // namespace vx::protocol
