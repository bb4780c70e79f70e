#include "cmd/vexlortcp-vpn-client/reach.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

using namespace std::chrono_literals;

// A local time as the wall clock's time point.
WallClock::time_point localTime(int year, int month, int day, int h, int m, int s) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return WallClock::from_time_t(mktime(&t));
}

TEST(ServerReach, TheThresholdIsTwoTimeoutsAndAtLeastFiveSeconds) {
  EXPECT_EQ(unreachableAfter(2s), 5s);  // the default --chunk-timeout
  EXPECT_EQ(unreachableAfter(250ms), 5s);
  EXPECT_EQ(unreachableAfter(3s), 6s);
  EXPECT_EQ(unreachableAfter(10s), 20s);
}

// One outage as the supervisor's looks see it, a second apart: nothing while answers come,
// one line once the silence reaches the threshold, naming the last answer's time; the same
// line again only every five minutes; one line when an answer comes, with how long the
// server was away; and a later outage starts anew.
TEST(ServerReach, SaysOnceWhenTheServerStopsAnsweringAndOnceWhenItIsBack) {
  const SteadyClock::time_point t0 = SteadyClock::now();
  const WallClock::time_point w0 = localTime(2024, 3, 5, 14, 2, 7);
  ServerReach r(5s, t0);
  std::vector<std::string> said;
  auto lookAt = [&](SteadyClock::duration d) {
    if (auto line = r.look(t0 + d, w0 + std::chrono::duration_cast<WallClock::duration>(d))) {
      said.push_back(*line);
    }
  };
  for (int s = 0; s <= 10; ++s) {
    r.heard(t0 + std::chrono::seconds(s));
    lookAt(std::chrono::seconds(s) + 500ms);
  }
  EXPECT_TRUE(said.empty());
  for (int s = 11; s <= 14; ++s) lookAt(std::chrono::seconds(s) + 500ms);  // 4.5 s silent
  EXPECT_TRUE(said.empty()) << said[0];
  lookAt(15s + 500ms);
  ASSERT_EQ(said, std::vector<std::string>{"server unreachable since 14:02:17, retrying"});
  EXPECT_TRUE(r.unreachable());
  for (int s = 16; s < 15 + 300; s += 7) lookAt(std::chrono::seconds(s));
  EXPECT_EQ(said.size(), 1u) << said.back();
  lookAt(15s + 500ms + 5min);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], said[0]) << "the repeat names the same time";
  r.heard(t0 + 10s + 6min + 31s);  // away 6 min 31 s
  lookAt(10s + 6min + 31s + 400ms);
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[2], "server reachable again after 6m31s");
  EXPECT_FALSE(r.unreachable());
  lookAt(10s + 6min + 33s);
  EXPECT_EQ(said.size(), 3u);
  lookAt(10s + 6min + 37s);  // silent since the answer, 6 s
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[3], "server unreachable since 14:08:48, retrying");
}

// OPEN unanswered counts as silence from the start.
TEST(ServerReach, AnUnansweredOpenIsSilenceFromTheStart) {
  const SteadyClock::time_point t0 = SteadyClock::now();
  const WallClock::time_point w0 = localTime(2024, 3, 5, 23, 59, 58);
  ServerReach r(5s, t0);
  EXPECT_FALSE(r.look(t0 + 4s, w0 + 4s));
  EXPECT_EQ(r.look(t0 + 5s, w0 + 5s).value_or(""), "server unreachable since 23:59:58, retrying");
  r.heard(t0 + 31s + 400ms);
  EXPECT_EQ(r.look(t0 + 32s, w0 + 32s).value_or(""), "server reachable again after 31s");
}

// The lines read back as the launcher reads them; the time found again on the right day.
TEST(ServerReach, LinesReadBack) {
  const std::optional<ReachLine> down = parseReachLine("server unreachable since 09:05:00, retrying");
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->unreachable);
  EXPECT_EQ(down->since, "09:05:00");
  const std::optional<ReachLine> up = parseReachLine(reachableAgainLine(31s));
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->unreachable);
  for (const char* other : {"server unreachable since 9:05:00, retrying", "server unreachable since",
                            "STATS up_packets=1", "VPN READY", ""}) {
    EXPECT_FALSE(parseReachLine(other)) << other;
  }

  struct Case {
    const char* text;
    WallClock::time_point now;
    std::optional<WallClock::time_point> want;
  };
  const Case cases[] = {
      {"14:02:07", localTime(2024, 3, 5, 14, 2, 12), localTime(2024, 3, 5, 14, 2, 7)},
      {"14:02:13", localTime(2024, 3, 5, 14, 2, 12), localTime(2024, 3, 5, 14, 2, 13)},  // a second ahead
      {"23:59:58", localTime(2024, 3, 6, 0, 0, 3), localTime(2024, 3, 5, 23, 59, 58)},  // yesterday
      {"23:59:58", localTime(2024, 3, 1, 0, 0, 3), localTime(2024, 2, 29, 23, 59, 58)},
      {"24:00:00", localTime(2024, 3, 5, 14, 2, 12), std::nullopt},
      {"14:2:07", localTime(2024, 3, 5, 14, 2, 12), std::nullopt},
      {"14-02-07", localTime(2024, 3, 5, 14, 2, 12), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sinceTime(c.text, c.now), c.want) << c.text;
  }
  // What a line says, read back, is the time it was made from.
  const WallClock::time_point when = localTime(2024, 7, 1, 8, 30, 15);
  const std::optional<ReachLine> back = parseReachLine(unreachableLine(when));
  ASSERT_TRUE(back);
  EXPECT_EQ(sinceTime(back->since, when + 5s), when);
}

}  // namespace
}  // namespace vx::client
