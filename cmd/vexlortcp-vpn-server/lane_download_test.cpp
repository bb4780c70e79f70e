// The lanes session's download queue on its own: numbering at hand-out, each flow on one
// lane, the two bounds (packets waiting, bytes in flight), acknowledgements across the
// wrap, and what is asked for again.
#include "cmd/vexlortcp-vpn-server/lane_download.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using protocol::BatchBuilder;
using protocol::Bytes;

// A UDP packet of `n` bytes of flow `flow` (its source port), `fill` at byte 30.
Bytes pkt(size_t n, uint8_t fill, uint16_t flow = 1) {
  Bytes p(n, 0);
  p[0] = 0x45;
  p[2] = uint8_t(n >> 8);
  p[3] = uint8_t(n);
  p[9] = 17;
  p[20] = uint8_t(flow >> 8);
  p[21] = uint8_t(flow);
  p[30] = fill;
  return p;
}

// The number and the fill bytes of a reply's packets.
struct Got {
  uint32_t first = 0;
  std::vector<uint8_t> fills;
};
Got parse(BatchBuilder& b) {
  const Bytes reply = b.take();  // the parse's views point into it
  Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData(reply);
  EXPECT_TRUE(d.ok());
  Got g;
  if (!d) return g;
  g.first = d->first;
  for (auto p : d->packets) g.fills.push_back(p[30]);
  return g;
}

LaneDownload::Limits limits(size_t lanes, int64_t maxWaiting, int64_t floor, int64_t max) {
  LaneDownload::Limits l;
  l.lanes = lanes;
  l.maxWaiting = maxWaiting;
  l.windowFloor = floor;
  l.windowMax = max;
  l.flowSeed = 7;
  l.queueTarget = 5ms;  // served per flow
  return l;
}

TEST(LaneDownload, NumbersPacketsAsTheyAreHandedOutAndFreesWhatIsAcknowledged) {
  // Across the wrap: the first packet handed out is numbered 0xFFFFFFFE.
  LaneDownload q(limits(1, 4, 1 << 20, 1 << 20), 0xFFFFFFFE);
  const auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  for (uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(q.enqueue(pkt(100, i), now, c), 0u);
  EXPECT_FALSE(q.enqueue(pkt(100, 9), now, c))
      << "the waiting part holds 4, all of the newcomer's flow: the newcomer is refused";
  EXPECT_EQ(c.droppedPackets, 0u);
  EXPECT_EQ(q.heldBytes(), 400u);

  BatchBuilder a = BatchBuilder::dataBatch(q.nextNumber());
  EXPECT_EQ(q.handOut(0, a, 250, 64, now, c), 2u);  // within the budget
  Got ga = parse(a);
  EXPECT_EQ(ga.first, 0xFFFFFFFEu);
  EXPECT_EQ(ga.fills, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(q.nextNumber(), 0u);

  // Asked for again from the second: only what is in flight, and before `until`.
  BatchBuilder again = BatchBuilder::dataBatch(0xFFFFFFFF);
  EXPECT_EQ(q.again(0xFFFFFFFF, q.nextNumber(), again, 1000, 64), 1u);
  EXPECT_EQ(parse(again).fills, (std::vector<uint8_t>{2}));
  BatchBuilder bounded = BatchBuilder::dataBatch(0xFFFFFFFE);
  EXPECT_EQ(q.again(0xFFFFFFFE, 0xFFFFFFFF, bounded, 1000, 64), 1u);
  BatchBuilder none = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.again(0, q.nextNumber(), none, 1000, 64), 0u) << "0 is not handed out yet";
  // A budget too small for one packet still gets one whole.
  BatchBuilder small = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(0, small, 1, 64, now, c), 1u);
  EXPECT_EQ(parse(small).fills, (std::vector<uint8_t>{3}));

  // An acknowledgement before the oldest drops nothing; one of 0xFFFFFFFE only that one;
  // one far past the newest everything in flight, and nothing that waits.
  EXPECT_EQ(q.acknowledge(0xFFFFFFFD, now + 1ms), 0u);
  EXPECT_EQ(q.acknowledge(0xFFFFFFFE, now + 1ms), 100u);
  EXPECT_EQ(q.againFrom(0xFFFFFFFE), 0xFFFFFFFFu) << "acknowledged: from the oldest in flight";
  EXPECT_TRUE(q.inFlight(0xFFFFFFFF));
  EXPECT_FALSE(q.inFlight(0xFFFFFFFE));
  EXPECT_EQ(q.acknowledge(1000, now + 2ms), 200u);
  EXPECT_EQ(q.inFlightPackets(), 0u);
  EXPECT_EQ(q.waitingPackets(), 1u);
  EXPECT_EQ(q.heldBytes(), 100u);
  BatchBuilder b = BatchBuilder::dataBatch(q.nextNumber());
  EXPECT_EQ(q.handOut(0, b, 1 << 20, 64, now, c), 1u);
  Got gb = parse(b);
  EXPECT_EQ(gb.first, 1u);
  EXPECT_EQ(gb.fills, (std::vector<uint8_t>{4}));
}

TEST(LaneDownload, AFullQueueRefusesTheFattestFlowsNewcomerAndMakesRoomForAnother) {
  LaneDownload q(limits(1, 4, 1 << 20, 1 << 20), 0);
  const auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(q.enqueue(pkt(100, i, 1), now, c));
  ASSERT_TRUE(q.enqueue(pkt(100, 4, 2), now, c));
  EXPECT_FALSE(q.enqueue(pkt(100, 5, 1), now, c)) << "flow 1 holds the most";
  EXPECT_TRUE(q.enqueue(pkt(100, 6, 3), now, c)) << "flow 1 gives way to a new flow";
  EXPECT_EQ(c.droppedPackets, 2u) << "half of flow 1's bytes, from its head";
  EXPECT_EQ(q.waitingPackets(), 3u);
  EXPECT_FALSE(q.enqueue(Bytes{}, now, c));
  EXPECT_FALSE(q.enqueue(Bytes(65536, 0x45), now, c));
  BatchBuilder a = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(0, a, 1 << 20, 64, now, c), 3u);
  std::vector<uint8_t> sorted = parse(a).fills;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint8_t>{3, 4, 6})) << "flow 1 lost its oldest two";
  EXPECT_EQ(q.heldBytes(), 300u) << "in flight now";
}

TEST(LaneDownload, WithoutADelayTargetPacketsKeepTheirArrivalOrderAcrossFlows) {
  LaneDownload::Limits l = limits(1, 4, 1 << 20, 1 << 20);
  l.queueTarget = 0ms;
  LaneDownload q(l, 0);
  const auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  for (uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(q.enqueue(pkt(100, i, i), now, c));
  EXPECT_FALSE(q.enqueue(pkt(100, 5, 9), now, c)) << "full: the newcomer is refused";
  BatchBuilder a = BatchBuilder::dataBatch(0);
  // Long after: nothing is dropped for its wait.
  EXPECT_EQ(q.handOut(0, a, 1 << 20, 64, now + 10s, c), 4u);
  EXPECT_EQ(parse(a).fills, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(c.droppedPackets, 0u);
}

TEST(LaneDownload, EachFlowWaitsOnItsOwnLaneAndEachLaneIsServedAlone) {
  LaneDownload q(limits(3, 3000, 1 << 20, 1 << 20), 0);
  const auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  std::vector<size_t> laneOf(4);
  std::set<size_t> used;
  for (uint16_t flow = 1; flow <= 3; ++flow) {
    laneOf[flow] = q.enqueue(pkt(100, uint8_t(flow), flow), now, c).value_or(99);
    used.insert(laneOf[flow]);
  }
  EXPECT_EQ(used.size(), 3u) << "three flows, three lanes";
  for (int i = 0; i < 5; ++i) {
    for (uint16_t flow = 1; flow <= 3; ++flow) {
      EXPECT_EQ(q.enqueue(pkt(100, uint8_t(flow), flow), now, c), laneOf[flow]);
    }
  }
  // Lane of flow 2 first: only flow 2's packets, numbered from 0; then flow 1's go on.
  BatchBuilder a = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(laneOf[2], a, 1 << 20, 64, now, c), 6u);
  Got ga = parse(a);
  EXPECT_EQ(ga.first, 0u);
  EXPECT_EQ(ga.fills, std::vector<uint8_t>(6, 2));
  BatchBuilder b = BatchBuilder::dataBatch(6);
  EXPECT_EQ(q.handOut(laneOf[1], b, 1 << 20, 64, now, c), 6u);
  EXPECT_EQ(parse(b).fills, std::vector<uint8_t>(6, 1));
  EXPECT_FALSE(q.canHandOut(laneOf[1]));
  EXPECT_TRUE(q.canHandOut(laneOf[3]));
  EXPECT_EQ(q.waitingPackets(), 6u);
}

TEST(LaneDownload, TheWindowBoundsWhatIsInFlightButAlwaysLetsOnePacketByUnderTheCeiling) {
  LaneDownload q(limits(1, 100, 3000, 5000), 0);
  const auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  for (int i = 0; i < 10; ++i) q.enqueue(pkt(1000, uint8_t(i)), now, c);
  BatchBuilder a = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(0, a, 1 << 20, 64, now, c), 3u) << "the window: 3000 bytes";
  // Over the window, each request still gets one packet, so that no request waits for an
  // acknowledgement that may be queued behind it; at the ceiling none.
  for (uint32_t n = 3; n < 5; ++n) {
    BatchBuilder b = BatchBuilder::dataBatch(n);
    EXPECT_EQ(q.handOut(0, b, 1 << 20, 64, now, c), 1u);
  }
  EXPECT_EQ(q.inFlightBytes(), 5000);
  EXPECT_FALSE(q.canHandOut(0));
  BatchBuilder d = BatchBuilder::dataBatch(5);
  EXPECT_EQ(q.handOut(0, d, 1 << 20, 64, now, c), 0u);
  EXPECT_EQ(q.waitingPackets(), 5u) << "nothing was lost at the ceiling";
  EXPECT_EQ(q.acknowledge(0, now + 10ms), 1000u);
  EXPECT_TRUE(q.canHandOut(0));
  // The count bound of a reply holds too.
  EXPECT_EQ(q.handOut(0, d, 1 << 20, 1, now, c), 1u);
}

TEST(LaneDownload, TheWindowGrowsAsAcknowledgementsShowThePath) {
  LaneDownload q(limits(1, 100000, 64 << 10, 64 << 20), 0);
  auto now = LaneDownload::Clock::now();
  LaneDownload::Counts c;
  uint32_t next = 0;
  // Every round trip of 10 ms everything in flight is acknowledged and the sender hands
  // out as much as the window takes: it doubles each time.
  for (int round = 0; round < 6; ++round) {
    while (q.waitingPackets() < 5000) q.enqueue(pkt(1000, 0), now, c);
    for (;;) {
      BatchBuilder b = BatchBuilder::dataBatch(next);
      if (q.inFlightBytes() + 1000 > q.window().window()) break;
      next += static_cast<uint32_t>(q.handOut(0, b, 1 << 20, 64, now, c));
    }
    now += 10ms;
    q.acknowledge(next - 1, now);
  }
  EXPECT_GE(q.window().window(), 16 * (64 << 10));
}

}  // namespace
}  // namespace vx::server
