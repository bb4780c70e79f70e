// Frame transport, pure part: the scrambling, header layouts and limits, with no sockets,
// so that it can be fuzzed and used by any stream code.
//
// Request frame:  "UP" | request ID (4) | reserved (4) | payload length N (4) | payload
// Response frame: "OK" | request ID (4) | payload length N (4) | payload
// All integers big-endian; payload bytes XORed with kScrambleByte, headers never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/common/error.h"

namespace vx::protocol {

inline constexpr uint8_t kScrambleByte = 0x5C;
inline constexpr size_t kMaxFramePayload = 2097152;  // inclusive
inline constexpr size_t kRequestHeaderSize = 14;
inline constexpr size_t kResponseHeaderSize = 10;

// XOR every byte with kScrambleByte, 8 bytes at a time where it can.
void XorInPlace(uint8_t* data, size_t n);
inline void XorInPlace(std::span<uint8_t> s) { XorInPlace(s.data(), s.size()); }

struct RequestHeader {
  uint32_t requestID;
  uint32_t reserved;
  uint32_t length;
};
struct ResponseHeader {
  uint32_t requestID;
  uint32_t length;
};

// Header checks, in the readers' order: magic first ("bad request magic" /
// "bad response magic: %q"), then the length ("handshake payload too large" /
// "handshake response too large").
Result<RequestHeader> DecodeRequestHeader(const uint8_t (&h)[kRequestHeaderSize]);
Result<ResponseHeader> DecodeResponseHeader(const uint8_t (&h)[kResponseHeaderSize]);

// A whole frame in one new buffer, payload scrambled; the caller's payload is not changed.
// Errors: "request frame payload too large" / "response frame payload too large".
Result<std::vector<uint8_t>> EncodeRequestFrame(uint32_t requestID, std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> EncodeResponseFrame(uint32_t requestID, std::span<const uint8_t> payload);

// The same frames written into `out`, which holds at least header size + payload size
// bytes and does not overlap the payload; the payload size is at most kMaxFramePayload
// (the callers check it first). Returns the frame's length.
// The request's reserved word is 0 but where an extension asks for something (the bulk
// magic on OPEN).
size_t EncodeRequestFrameInto(uint8_t* out, uint32_t requestID, std::span<const uint8_t> payload,
                              uint32_t reserved = 0);
size_t EncodeResponseFrameInto(uint8_t* out, uint32_t requestID, std::span<const uint8_t> payload);

// Big-endian helpers shared by the message codec.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace vx::protocol
