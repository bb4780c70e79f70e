// Connection slots: which connection gives way to a newcomer on a full server, and that a
// permit is neither lost nor counted twice when a connection that gave way leaves.
#include "cmd/vexlortcp-vpn-server/conn_slots.h"

#include "cmd/vexlortcp-vpn-server/diagnostics.h"

#include <gtest/gtest.h>

#include <array>

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnSlots::Clock;

class ConnSlotsTest : public ::testing::Test {
 protected:
  // Enrols entry i, accepted at t0 + ageOffset, counting its evictions; unless `silent`,
  // its first byte has come.
  void enroll(ConnSlots& s, size_t i, Clock::duration at, bool silent = false) {
    e[i].ex = io.get_executor();
    e[i].evict = [this, i] { ++evictions[i]; };
    s.enroll(e[i], t0 + at);
    if (!silent) s.spoke(e[i]);
  }
  void runPosted() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  const Clock::time_point t0 = Clock::now();
  std::array<ConnSlots::Entry, 4> e;
  std::array<int, 4> evictions{};
};

TEST_F(ConnSlotsTest, FreePermitsFirstThenOnlyTheOldestUnprovenOldEnough) {
  ConnSlots s(3, 10s);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.admit(t0));
    enroll(s, i, Clock::duration(i * 1s));
  }
  EXPECT_EQ(s.available(), 0);
  // Entry 0 is the oldest but proven; entry 1 (accepted at 1 s) is next.
  s.proven(e[0]);
  EXPECT_FALSE(s.admit(t0 + 10s)) << "entry 1 is 9 s old only";
  EXPECT_TRUE(s.admit(t0 + 11s));
  runPosted();
  EXPECT_EQ(evictions, (std::array<int, 4>{0, 1, 0, 0}));
  // Entry 1 leaves after giving way: its permit is the newcomer's, not free again.
  s.leave(e[1]);
  EXPECT_EQ(s.available(), 0);
  enroll(s, 3, 11s);
  // Entry 2 next, then nothing old enough (entry 3 is fresh), then nothing at all.
  EXPECT_TRUE(s.admit(t0 + 12s));
  EXPECT_FALSE(s.admit(t0 + 12s));
  runPosted();
  EXPECT_EQ(evictions, (std::array<int, 4>{0, 1, 1, 0}));
  // Connections that end by themselves give their permits back.
  s.leave(e[2]);
  s.leave(e[0]);
  EXPECT_EQ(s.available(), 1);
  s.leave(e[3]);
  EXPECT_EQ(s.available(), 2);
}

TEST_F(ConnSlotsTest, ProvenConnectionsAndEvictionOffNeverGiveWay) {
  struct Case {
    const char* name;
    Duration evictAfter;
    bool proveAll;
  };
  for (const Case& c : {Case{"all proven", 1s, true}, Case{"eviction off", 0s, false},
                        Case{"eviction off, negative", -1s, false}}) {
    SCOPED_TRACE(c.name);
    ConnSlots s(2, c.evictAfter);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(s.tryTake());
      enroll(s, i, 0s);
      if (c.proveAll) s.proven(e[i]);
    }
    EXPECT_FALSE(s.admit(t0 + 1h));
    EXPECT_FALSE(s.tryTake());
    runPosted();
    EXPECT_EQ(evictions, (std::array<int, 4>{}));
    s.leave(e[0]);
    s.leave(e[1]);
    EXPECT_EQ(s.available(), 2);
  }
}

// The server's policy: at rest a prefix may hold any number of unproven slots and nobody is
// cut short; once 80% are taken, a prefix at its cap gives its own oldest to a newcomer
// from it and the unproven older than the short deadline give way; when full, the oldest
// unproven gives way whatever its age.
TEST_F(ConnSlotsTest, UnderPressurePrefixesAreCappedAndTheUnprovenKeptYoung) {
  SlotPolicy p;  // the defaults but for the cap
  p.unprovenPerPrefix = 2;
  p.pressureDeadline = 5s;
  debugStats stats;
  p.debug = &stats;
  const IPAddr a = IPAddr::v4(192, 0, 2, 1), a2 = IPAddr::v4(192, 0, 2, 2);
  const IPAddr b = IPAddr::v4(198, 51, 100, 1);
  {
    SCOPED_TRACE("at rest: 3 of 10 slots, one prefix, old entries");
    ConnSlots s(10, p);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.admit(t0, a));
      e[i].ex = io.get_executor();
      e[i].evict = [this, i] { ++evictions[i]; };
      s.enroll(e[i], t0, a);
    }
    EXPECT_TRUE(s.admit(t0 + 1h, a)) << "a free slot";
    runPosted();
    EXPECT_EQ(evictions, (std::array<int, 4>{})) << "nobody gives way at rest";
    for (size_t i = 0; i < 3; ++i) s.leave(e[i]);
  }
  {
    SCOPED_TRACE("under pressure: 4 of 5 slots");
    ConnSlots s(5, p);
    // Entries 0 and 1 from prefix a (the /32 of a, a2 is another), 2 and 3 from b.
    const IPAddr from[4] = {a, a, b, b};
    const Clock::duration at[4] = {0s, 1s, 2s, 3s};
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(s.admit(t0 + at[i], from[i]));
      e[i].ex = io.get_executor();
      e[i].evict = [this, i] { ++evictions[i]; };
      s.enroll(e[i], t0 + at[i], from[i]);
    }
    s.proven(e[2]);
    for (size_t i = 0; i < 4; ++i) s.spoke(e[i]);
    // A newcomer from a: its prefix is at the cap, so its oldest (entry 0) gives way.
    EXPECT_TRUE(s.admit(t0 + 4s, a));
    runPosted();
    EXPECT_EQ(evictions, (std::array<int, 4>{1, 0, 0, 0}));
    EXPECT_EQ(stats.limits.of(Limit::unprovenPerPrefix), 1u);
    s.leave(e[0]);
    EXPECT_EQ(s.available(), 1) << "the evicted entry's permit went to the newcomer";
    // A newcomer from another address of its own /32 takes the free slot.
    EXPECT_TRUE(s.admit(t0 + 4s, a2));
    EXPECT_EQ(s.available(), 0);
    // Full; at 7 s entry 1 (1 s) is past the 5 s deadline and gives way, entry 3 (3 s) is
    // not, and the proven entry 2 never does.
    EXPECT_TRUE(s.admit(t0 + 7s, b));
    runPosted();
    EXPECT_EQ(evictions, (std::array<int, 4>{1, 1, 0, 0}));
    EXPECT_EQ(stats.limits.of(Limit::unprovenDeadline), 1u);
    // Full again: entry 3 (3.5 s) has spoken and is younger than 10 s: refused.
    EXPECT_FALSE(s.admit(t0 + 6500ms, b));
    EXPECT_EQ(stats.limits.of(Limit::slotsFull), 1u);
    // At 13 s it is old enough (the deadline is looked at first here, and takes it).
    EXPECT_TRUE(s.admit(t0 + 13s, b));
    runPosted();
    EXPECT_EQ(evictions, (std::array<int, 4>{1, 1, 0, 1}));
    for (size_t i = 1; i < 4; ++i) s.leave(e[i]);
    EXPECT_EQ(s.available(), 1) << "entry 2's own permit; the evicted gave theirs away";
  }
}

// When full, a connection that has sent nothing gives way whatever its age, before any
// that has begun to speak, which keeps its evictAfter; with eviction off, neither does.
TEST_F(ConnSlotsTest, SilentConnectionsGiveWayFirstWhateverTheirAge) {
  ConnSlots s(3, 10s);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.admit(t0));
    enroll(s, i, Clock::duration(i * 1s), /*silent=*/i == 1);
  }
  // Entry 1 is silent: it goes at once, though entry 0 is older.
  EXPECT_TRUE(s.admit(t0 + 2s));
  runPosted();
  EXPECT_EQ(evictions, (std::array<int, 4>{0, 1, 0, 0}));
  s.leave(e[1]);
  enroll(s, 3, 2s);
  // All speak now: only the 10 s rule, which entry 0 meets at 10 s.
  EXPECT_FALSE(s.admit(t0 + 9s));
  EXPECT_TRUE(s.admit(t0 + 10s));
  runPosted();
  EXPECT_EQ(evictions, (std::array<int, 4>{1, 1, 0, 0}));
  ConnSlots off(1, 0s);
  ASSERT_TRUE(off.admit(t0));
  ConnSlots::Entry quiet;
  quiet.ex = io.get_executor();
  quiet.evict = [] { ADD_FAILURE() << "evicted with eviction off"; };
  off.enroll(quiet, t0);
  EXPECT_FALSE(off.admit(t0 + 1h));
  runPosted();
  off.leave(quiet);
}

TEST_F(ConnSlotsTest, ZeroPermitsRefuseEveryone) {
  ConnSlots s(0, 1s);
  EXPECT_FALSE(s.tryTake());
  EXPECT_FALSE(s.admit(t0));
  EXPECT_EQ(s.available(), 0);
}

}  // namespace
}  // namespace vx::server
