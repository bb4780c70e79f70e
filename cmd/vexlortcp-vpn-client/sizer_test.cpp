/*
 * Checks the sizer's arithmetic alone, with no network or coroutine: each case builds a fresh
 * sizer, feeds it Failure(), Success() or lowerTo(), and reads the state back. The tables cover
 * shrinking, growing and capping, and further tests cover how the success count survives or
 * restarts. The last test compares the printed lines.
 */
#include "cmd/vexlortcp-vpn-client/sizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"

namespace vx::client {
namespace {

struct FailureCase {
  // Label shown when the row fails, since the rows share one assertion.
  const char* name;
  int64_t current, min, record, want;
};

TEST(AdaptiveSizer, FailureHalvesTheRecordThatFailed) {
  const FailureCase cases[] = {
      {"full record", 65535, 32, 65535, 32767},
      {"short record pulls current down to half of it", 1000, 32, 300, 150},
      {"record 0 uses current", 1000, 32, 0, 500},
      {"negative record uses current", 1000, 32, -7, 500},
      {"record above current uses current", 1000, 32, 5000, 500},
      {"raised to min", 40, 32, 40, 32},
      {"at min stays", 32, 32, 32, 32},
      {"below min (chunk limit) stays", 20, 32, 20, 20},
      {"odd sizes drop the fraction", 1001, 32, 1001, 500},
  };
  for (const auto& c : cases) {
    adaptiveSizer s("upload", c.current, c.min, 65535, 64, false);
    s.Failure(c.record);
    EXPECT_EQ(s.Current(), c.want) << c.name;
  }
}

struct GrowCase {
  int64_t current, max, want;
};

TEST(AdaptiveSizer, GrowsAfterGrowAfterFullSuccesses) {
  const GrowCase cases[] = {
      {150, 65535, 187},      // step 37
      {100, 65535, 132},      // step at least 32
      {60000, 65535, 65535},  // capped at max
  };
  for (const auto& c : cases) {
    adaptiveSizer s("download", c.current, 32, c.max, 64, false);
    // One success short of the threshold of 64, so the size must not have moved yet.
    for (int i = 0; i < 63; ++i) s.Success(true);
    EXPECT_EQ(s.Current(), c.current) << "grew before the 64th success, current " << c.current;
    s.Success(true);
    EXPECT_EQ(s.Current(), c.want) << "current " << c.current;
    EXPECT_EQ(s.successes(), 0) << "the count restarts after a growth";
  }
}

TEST(AdaptiveSizer, RunsOfSuccessesAreCountedOnlyWhenFullAndBelowMax) {
  {
    adaptiveSizer s("upload", 150, 32, 65535, 64, false);
    for (int i = 0; i < 63; ++i) s.Success(true);
    s.Success(false);  // neither counts nor resets
    EXPECT_EQ(s.successes(), 63);
    EXPECT_EQ(s.Current(), 150);
    s.Success(true);
    EXPECT_EQ(s.Current(), 187);
  }
  {
    adaptiveSizer s("upload", 150, 32, 65535, 64, false);
    for (int i = 0; i < 63; ++i) s.Success(true);
    // Also clears the 63 successes gathered so far, so the 63 that follow still fall one short.
    s.Failure(150);  // 75, and the count restarts
    EXPECT_EQ(s.Current(), 75);
    for (int i = 0; i < 63; ++i) s.Success(true);
    EXPECT_EQ(s.Current(), 75);
    s.Success(true);
    // A quarter of 75 is 18, so the minimum step of 32 applies: 75 + 32 = 107.
    EXPECT_EQ(s.Current(), 107);
  }
  {
    adaptiveSizer s("upload", 500, 32, 1000, 4, false);
    s.Success(true);
    s.Success(true);
    s.lowerTo(500);  // current now equals max
    for (int i = 0; i < 10; ++i) s.Success(true);
    // The two successes from before lowerTo() remain counted. At the ceiling, Success() returns
    // before it touches the count.
    EXPECT_EQ(s.successes(), 2) << "no success counts at max, and none resets";
    EXPECT_EQ(s.Current(), 500);
  }
}

TEST(AdaptiveSizer, LowerToChunkLimit) {
  struct Case {
    int64_t limit, wantMax, wantCurrent;
  };
  // Limit 70000 lies above max and changes nothing; 5000 lowers max but leaves the current 4000
  // alone.
  const Case cases[] = {{1200, 1200, 1200}, {20, 20, 20}, {0, 0, 0}, {70000, 65535, 4000},
                        {5000, 5000, 4000}};
  for (const auto& c : cases) {
    adaptiveSizer s("upload", 4000, 32, 65535, 64, false);
    s.lowerTo(c.limit);
    EXPECT_EQ(s.max(), c.wantMax) << "limit " << c.limit;
    EXPECT_EQ(s.Current(), c.wantCurrent) << "limit " << c.limit;
    EXPECT_EQ(s.min(), 32);
  }
  // The state that a chunk limit of 20 leaves behind. Half of 20 is raised to min 32, which is not
  // smaller than 20, so the size stays.
  adaptiveSizer s("upload", 20, 32, 20, 64, false);
  s.Failure(20);
  EXPECT_EQ(s.Current(), 20) << "below min, a failure no longer shrinks it";
}

TEST(AdaptiveSizer, ChangeLinesOnlyWhenLoggingAndChanged) {
  testutil::StdoutCapture cap;
  adaptiveSizer up("upload", 65535, 32, 65535, 64, true);
  up.Failure(65535);
  // With growAfter 1 a single full success is enough to grow, here from 32 by the minimum step to
  // 64.
  adaptiveSizer small("download", 40, 32, 65535, 1, true);
  small.Failure(40);  // 32: a line
  small.Failure(40);  // stays 32: no line
  small.Success(true);  // 64
  // Its size changes as well, but with logging off it must add nothing to the captured text.
  adaptiveSizer quiet("upload", 65535, 32, 65535, 1, false);
  quiet.Failure(65535);
  quiet.Success(true);
  EXPECT_EQ(cap.text(),
            "adaptive upload chunk: 65535 -> 32767 after transport failure (record=65535)\n"
            "adaptive download chunk: 40 -> 32 after transport failure (record=40)\n"
            "adaptive download chunk: 32 -> 64 after stable success\n");
}

}  // namespace
}  // namespace vx::client
