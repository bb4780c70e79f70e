// Values past what 32 bits hold, where a 32-bit build (armhf: 32-bit long, size_t and, on
// Debian bookworm, time_t) would cut them: durations past 2^31 and 2^32 milliseconds (24.8
// and 49.7 days, which a millisecond count in an int or a long does not hold), integer flags
// past 2^31 and 2^32, and the file interfaces, which must be the 64-bit ones.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/duration.h"
#include "internal/common/flags.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

#if !defined(__ANDROID__)
// Without these, stat() and readdir() fail with EOVERFLOW on 32-bit glibc for inode numbers
// or folder offsets past 32 bits (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");
static_assert(sizeof(decltype(stat::st_ino)) == 8, "64-bit inode numbers");
#endif

TEST(Width, DurationsPastThirtyTwoBitsOfMilliseconds) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {2147483647ms, "596h31m23.647s"},   // 2^31 - 1 ms
      {2147483648ms, "596h31m23.648s"},   // 2^31 ms
      {4294967295ms, "1193h2m47.295s"},   // 2^32 - 1 ms
      {4294967296ms, "1193h2m47.296s"},   // 2^32 ms
      {-4294967296ms, "-1193h2m47.296s"},
      {4294967296s, "1193046h28m16s"},    // 2^32 s: past a 32-bit time_t's seconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.text);
    const Result<Duration> back = parseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

TEST(Width, FlagValuesPastThirtyTwoBits) {
  FlagSet f("width");
  int64_t* n = f.addInt("n", 0, "");
  int64_t* m = f.addInt("m", 0, "");
  int64_t* k = f.addInt("k", 0, "");
  Duration* d = f.addDuration("d", 0s, "");
  ASSERT_FALSE(f.parse({"-n", "4294967296", "-m=0x1_0000_0001", "-k", "-2147483649",
                        "-d", "1193h2m47.296s"}));
  EXPECT_EQ(*n, int64_t{1} << 32);
  EXPECT_EQ(*m, (int64_t{1} << 32) + 1);
  EXPECT_EQ(*k, -(int64_t{1} << 31) - 1);
  EXPECT_EQ(*d, 4294967296ms);
}

}  // namespace
}  // namespace vx
