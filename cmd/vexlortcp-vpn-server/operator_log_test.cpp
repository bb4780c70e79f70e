// The operator's lines: the limiter's budget per key and for all keys together, the key of
// a source, and the lines as they reach standard output.
#include "cmd/vexlortcp-vpn-server/operator_log.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/stdout_capture.h"

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

TEST(LogLimiter, OneLinePerKeyPerIntervalThenTheHeldBackCount) {
  LogLimiter lim({.perKey = 60s, .burst = 100, .refill = 1s, .maxKeys = 16});
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(lim.admit("a", t0).print);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(lim.admit("a", t0 + i * 1s).print);
  EXPECT_TRUE(lim.admit("b", t0 + 1s).print) << "another key has its own interval";
  EXPECT_FALSE(lim.admit("a", t0 + 59s).print);
  const LogLimiter::Verdict v = lim.admit("a", t0 + 60s);
  EXPECT_TRUE(v.print);
  EXPECT_EQ(v.heldBack, 6u);
  const LogLimiter::Verdict next = lim.admit("a", t0 + 121s);
  EXPECT_TRUE(next.print);
  EXPECT_EQ(next.heldBack, 0u);
}

TEST(LogLimiter, TheSharedBudgetBoundsManyKeys) {
  LogLimiter lim({.perKey = 60s, .burst = 5, .refill = 2s, .maxKeys = 1000});
  const Clock::time_point t0 = Clock::now();
  int printed = 0;
  for (int i = 0; i < 500; ++i) printed += lim.admit("k" + std::to_string(i), t0).print ? 1 : 0;
  EXPECT_EQ(printed, 5);
  // One more every 2 s; a key held back by the budget tries again with its next event.
  EXPECT_FALSE(lim.admit("k400", t0 + 1s).print);
  const LogLimiter::Verdict v = lim.admit("k400", t0 + 2s);
  EXPECT_TRUE(v.print);
  EXPECT_EQ(v.heldBack, 2u);
  // The budget refills to its burst, no further.
  printed = 0;
  for (int i = 0; i < 50; ++i) printed += lim.admit("z" + std::to_string(i), t0 + 1h).print ? 1 : 0;
  EXPECT_EQ(printed, 5);
}

TEST(LogLimiter, KeysBeyondItsRoomAreHeldBackUntilOldOnesExpire) {
  LogLimiter lim({.perKey = 10s, .burst = 1000, .refill = 1ms, .maxKeys = 3});
  const Clock::time_point t0 = Clock::now();
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(lim.admit(k, t0).print);
  EXPECT_FALSE(lim.admit("d", t0 + 1s).print) << "no room: a fourth key is not remembered";
  EXPECT_TRUE(lim.admit("d", t0 + 10s).print) << "once the others' interval has passed";
  EXPECT_TRUE(lim.admit("a", t0 + 10s).print);
}

TEST(OperatorLog, LinesAndSourceKeys) {
  EXPECT_EQ(sourceKey("auth", *IPAddr::parse("192.0.2.7")), "auth 192.0.2.7");
  EXPECT_EQ(sourceKey("auth", *IPAddr::parse("::ffff:192.0.2.7")), "auth 192.0.2.7");
  EXPECT_EQ(sourceKey("tls", *IPAddr::parse("2001:db8:1:2:3:4:5:6")), "tls 2001:db8:1:2::/64");
  EXPECT_EQ(sourceKey("tls", *IPAddr::parse("2001:db8:1:2:ffff::1")), "tls 2001:db8:1:2::/64");
  EXPECT_EQ(sourceKey("read", IPAddr()), "read unknown");

  EXPECT_EQ(roundedDuration(450ms), "450ms");
  EXPECT_EQ(roundedDuration(1499ms), "1s");
  EXPECT_EQ(roundedDuration(1500ms), "2s");
  EXPECT_EQ(roundedDuration(303s), "5m3s");
  EXPECT_EQ(roundedDuration(3600s), "1h0m0s");

  testsupport::StdoutCapture out;
  debugStats none;
  infof(&none, "nothing %d", 1);
  limitHit(&none, "x", "nothing");
  infof(nullptr, "nothing");
  OperatorLog log(LogLimiter::Limits{.perKey = 60s, .burst = 10, .refill = 1s, .maxKeys = 8});
  debugStats on;
  on.oplog = &log;
  infof(&on, "session opened: name=%s", "alice");
  for (int i = 0; i < 3; ++i) limitHit(&on, "max-connections", "slot %d", i);
  for (int i = 0; i < 2; ++i) infoLimited(&on, "auth 192.0.2.7", "authentication failed: %d", i);
  EXPECT_EQ(out.text(),
            "[INFO] session opened: name=alice\n"
            "[INFO] limit hit: max-connections: slot 0\n"
            "[INFO] authentication failed: 0\n");
}

}  // namespace
}  // namespace vx::server
