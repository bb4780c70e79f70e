// Connection slots: which connection gives way to a newcomer on a full server, and that a
// permit is neither lost nor counted twice when a connection that gave way leaves.
#include "cmd/vexlortcp-vpn-server/conn_slots.h"

#include <gtest/gtest.h>

#include <array>

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnSlots::Clock;

class ConnSlotsTest : public ::testing::Test {
 protected:
  // Enrols entry i, accepted at t0 + ageOffset, counting its evictions.
  void enroll(ConnSlots& s, size_t i, Clock::duration at) {
    e[i].ex = io.get_executor();
    e[i].evict = [this, i] { ++evictions[i]; };
    s.enroll(e[i], t0 + at);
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

TEST_F(ConnSlotsTest, ZeroPermitsRefuseEveryone) {
  ConnSlots s(0, 1s);
  EXPECT_FALSE(s.tryTake());
  EXPECT_FALSE(s.admit(t0));
  EXPECT_EQ(s.available(), 0);
}

}  // namespace
}  // namespace vx::server
