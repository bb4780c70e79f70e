// Which lane each flow gets, and the record of numbers seen out of order.
#include "internal/flow/flow_lanes.h"

#include <set>

#include <gtest/gtest.h>

namespace vx::flow {
namespace {

using namespace std::chrono_literals;

TEST(FlowLanes, FlowsKeepTheirLaneAndNewOnesGoWhereFewestAre) {
  FlowLanes lanes(4);
  auto now = Clock::now();
  const size_t bulk = lanes.laneOf(100, 1500, now);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(lanes.laneOf(100, 1500, now), bulk) << "a flow stays on its lane";
    now += 100us;
  }
  // A ping that comes along does not share the bulk flow's lane, nor do two more bulk
  // flows share one with each other or with those two.
  const size_t ping = lanes.laneOf(7, 84, now);
  EXPECT_NE(ping, bulk);
  std::set<size_t> used{bulk, ping};
  for (uint32_t f : {200u, 300u}) used.insert(lanes.laneOf(f, 1500, now));
  EXPECT_EQ(used.size(), 4u);
  // With every lane taken by one flow, the next goes to the one that carried least lately:
  // the ping's.
  now += 50ms;
  for (int i = 0; i < 100; ++i) {
    for (uint32_t f : {100u, 200u, 300u}) lanes.laneOf(f, 1500, now);
    lanes.laneOf(7, 84, now);
  }
  EXPECT_EQ(lanes.laneOf(400, 1500, now), ping);
  EXPECT_EQ(lanes.activeFlows(ping), 2u);
  // Idle for the idle time, a flow may go elsewhere; until then it may not.
  now += 999ms;
  EXPECT_EQ(lanes.laneOf(100, 1500, now), bulk);
  FlowLanes one(1);
  EXPECT_EQ(one.laneOf(1, 1, now), 0u);
}

TEST(FlowLanes, IdleFlowsAreForgotten) {
  FlowLanes lanes(2, 1s);
  auto now = Clock::now();
  for (uint32_t f = 0; f < 1000; ++f) lanes.laneOf(f, 100, now);
  EXPECT_EQ(lanes.flows(), 1000u);
  EXPECT_EQ(lanes.activeFlows(0) + lanes.activeFlows(1), 1000u);
  now += 2s;
  lanes.laneOf(5000, 100, now);
  EXPECT_EQ(lanes.flows(), 1u);
  EXPECT_EQ(lanes.activeFlows(0) + lanes.activeFlows(1), 1u);
}

TEST(SeenWindow, NumbersInAnyOrderEachOnceAcrossTheWrap) {
  SeenWindow w(0xFFFFFFFE, 100);
  using M = SeenWindow::Mark;
  EXPECT_EQ(w.mark(1), M::fresh);  // ahead of a gap
  EXPECT_EQ(w.base(), 0xFFFFFFFEu);
  EXPECT_EQ(w.ahead(), 1u);
  EXPECT_EQ(w.mark(1), M::seen);
  EXPECT_EQ(w.mark(0xFFFFFFFE), M::fresh);
  EXPECT_EQ(w.base(), 0xFFFFFFFFu);
  EXPECT_EQ(w.mark(0), M::fresh);
  EXPECT_EQ(w.base(), 0xFFFFFFFFu) << "0xFFFFFFFF still missing";
  EXPECT_TRUE(w.seen(0));
  EXPECT_FALSE(w.seen(0xFFFFFFFF));
  EXPECT_EQ(w.mark(0xFFFFFFFF), M::fresh);
  EXPECT_EQ(w.base(), 2u) << "the gap filled: the base passes what came ahead";
  EXPECT_EQ(w.ahead(), 0u);
  EXPECT_EQ(w.mark(0xFFFFFFF0), M::seen) << "before the base";
  EXPECT_EQ(w.mark(2 + 100), M::tooFar) << "the span is 100 numbers from the base";
  EXPECT_FALSE(w.seen(2 + 100));
  EXPECT_EQ(w.mark(2 + 99), M::fresh);
  EXPECT_FALSE(w.seen(2));
}

}  // namespace
}  // namespace vx::flow
