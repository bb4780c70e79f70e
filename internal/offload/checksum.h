// The Internet checksum (ones' complement sum of 16-bit words), as IP, TCP and UDP use it.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::offload {

// The ones' complement sum of `data` as big-endian 16-bit words (a last odd byte padded
// with zero), added to `initial` and folded to 16 bits. Not complemented.
uint16_t onesSum(std::span<const uint8_t> data, uint32_t initial = 0);

// The pseudo-header's sum for TCP or UDP over IPv4 (4-byte addresses) or IPv6 (16-byte
// addresses): source, destination, protocol and the transport length. Not complemented.
uint16_t pseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                         uint8_t protocol, uint32_t length);

// The checksum to store: the complement of the folded sum, with 0 written as 0xFFFF (the
// same value in ones' complement, and the only one UDP allows).
inline uint16_t finishChecksum(uint16_t sum) {
  const uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xFFFF : c;
}

}  // namespace vx::offload
