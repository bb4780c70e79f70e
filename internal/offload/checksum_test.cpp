#include "internal/offload/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vx::offload {
namespace {

// Word by word, as the definition reads.
uint16_t naiveSum(const std::vector<uint8_t>& d, size_t from, size_t n, uint32_t initial) {
  uint64_t s = initial;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t(d[from + i]) << 8) | d[from + i + 1];
  if (n % 2) s += uint32_t(d[from + n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

TEST(ChecksumTest, TheTextbookExample) {
  // RFC 1071's example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const std::vector<uint8_t> d = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(onesSum(d), 0xddf2);
  EXPECT_EQ(finishChecksum(0xddf2), 0x220d);
  EXPECT_EQ(finishChecksum(0xFFFF), 0xFFFF) << "a sum of all ones is stored as 0xFFFF, not 0";
}

TEST(ChecksumTest, AgreesWithTheDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(5);
  std::vector<uint8_t> d(300);
  for (auto& b : d) b = uint8_t(rng());
  for (size_t from = 0; from < 8; ++from) {
    for (size_t n = 0; n + from <= d.size(); n += (n < 80 ? 1 : 37)) {
      for (uint32_t initial : {0u, 0xFFFFu, 0x1FFFEu}) {
        ASSERT_EQ(onesSum(std::span<const uint8_t>(d).subspan(from, n), initial),
                  naiveSum(d, from, n, initial))
            << "from " << from << " n " << n << " initial " << initial;
      }
    }
  }
  std::vector<uint8_t> ones(70000, 0xFF);  // many carries
  EXPECT_EQ(onesSum(ones), naiveSum(ones, 0, ones.size(), 0));
}

TEST(ChecksumTest, PseudoHeaderCountsLengthAndProtocol) {
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  // 0a00 + 0001 + 0a00 + 0002 + 0006 + 0014 = 141d
  EXPECT_EQ(pseudoHeaderSum(src, dst, 6, 20), 0x141d);
  // A length past 16 bits (an IPv6 jumbo's) folds in both halves.
  EXPECT_EQ(pseudoHeaderSum(src, dst, 6, 0x10014), 0x141e);
}

}  // namespace
}  // namespace vx::offload
