#include "internal/offload/checksum.h"

#include <bit>
#include <cstring>

namespace vx::offload {

namespace {

uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace

uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial) {
  // The sum of native 32-bit loads is the sum of the words in the machine's byte order
  // (RFC 1071: byte order independence); it is turned into network order once, at the end.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t s = 0;
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    s += uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
    p += 4;
    n -= 4;
  }
  uint16_t native = fold(s);
  uint16_t be;
  if constexpr (std::endian::native == std::endian::little) {
    be = static_cast<uint16_t>((native >> 8) | (native << 8));
  } else {
    be = native;
  }
  uint64_t t = uint64_t(be) + initial;
  if (n >= 2) {
    t += (uint32_t(p[0]) << 8) | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) t += uint32_t(p[0]) << 8;
  return fold(t);
}

uint16_t pseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint8_t protocol, uint32_t length) {
  uint32_t s = uint32_t(protocol) + (length >> 16) + (length & 0xFFFF);
  s = onesSum(src, s);
  return onesSum(dst, s);
}

}  // namespace vx::offload
