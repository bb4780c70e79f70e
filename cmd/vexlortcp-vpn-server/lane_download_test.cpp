// The lanes session's download queue on its own: numbering at hand-out, the two bounds
// (packets waiting, bytes in flight), acknowledgements across the wrap, and what is asked
// for again.
#include "cmd/vexlortcp-vpn-server/lane_download.h"

#include <gtest/gtest.h>

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using protocol::BatchBuilder;
using protocol::Bytes;

Bytes pkt(size_t n, uint8_t fill) { return Bytes(n, fill); }

// The numbers and first bytes of a reply's packets.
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
  for (auto p : d->packets) g.fills.push_back(p[0]);
  return g;
}

TEST(LaneDownload, NumbersPacketsAsTheyAreHandedOutAndFreesWhatIsAcknowledged) {
  // Across the wrap: the first packet handed out is numbered 0xFFFFFFFE.
  LaneDownload q({.maxWaiting = 3, .windowFloor = 1 << 20, .windowMax = 1 << 20}, 0xFFFFFFFE);
  const auto now = LaneDownload::Clock::now();
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(q.enqueue(pkt(100, i), now));
  EXPECT_FALSE(q.enqueue(pkt(100, 4), now)) << "the waiting part holds 3 packets";
  EXPECT_FALSE(q.enqueue(Bytes(), now));
  EXPECT_EQ(q.heldBytes(), 300u);

  BatchBuilder a = BatchBuilder::dataBatch(q.nextNumber());
  EXPECT_EQ(q.handOut(a, 250, 64, now), 2u);  // within the budget
  Got ga = parse(a);
  EXPECT_EQ(ga.first, 0xFFFFFFFEu);
  EXPECT_EQ(ga.fills, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(q.nextNumber(), 0u);
  // Room in the waiting part again, while those two are in flight.
  EXPECT_TRUE(q.enqueue(pkt(100, 4), now));

  // Asked for again from the second: only what is in flight.
  BatchBuilder again = BatchBuilder::dataBatch(0xFFFFFFFF);
  EXPECT_EQ(q.again(0xFFFFFFFF, q.nextNumber(), again, 1000, 64), 1u);
  EXPECT_EQ(parse(again).fills, (std::vector<uint8_t>{2}));
  BatchBuilder bounded = BatchBuilder::dataBatch(0xFFFFFFFE);
  EXPECT_EQ(q.again(0xFFFFFFFE, 0xFFFFFFFF, bounded, 1000, 64), 1u) << "stops before `until`";
  BatchBuilder none = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.again(0, q.nextNumber(), none, 1000, 64), 0u) << "0 is not handed out yet";
  // A budget too small for one packet still gets one whole.
  BatchBuilder small = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(small, 1, 64, now), 1u);
  EXPECT_EQ(parse(small).fills, (std::vector<uint8_t>{3}));

  // An acknowledgement before the oldest drops nothing; one of 0xFFFFFFFE only that one;
  // one far past the newest everything in flight, and nothing that waits.
  EXPECT_EQ(q.acknowledge(0xFFFFFFFD, now + 1ms), 0u);
  EXPECT_EQ(q.acknowledge(0xFFFFFFFE, now + 1ms), 100u);
  EXPECT_TRUE(q.inFlight(0xFFFFFFFF));
  EXPECT_FALSE(q.inFlight(0xFFFFFFFE));
  EXPECT_EQ(q.acknowledge(1000, now + 2ms), 200u);
  EXPECT_EQ(q.inFlightPackets(), 0u);
  EXPECT_EQ(q.waitingPackets(), 1u);
  EXPECT_EQ(q.heldBytes(), 100u);
  BatchBuilder b = BatchBuilder::dataBatch(q.nextNumber());
  EXPECT_EQ(q.handOut(b, 1 << 20, 64, now), 1u);
  Got gb = parse(b);
  EXPECT_EQ(gb.first, 1u);
  EXPECT_EQ(gb.fills, (std::vector<uint8_t>{4}));
}

TEST(LaneDownload, TheWindowBoundsWhatIsInFlightButAlwaysLetsOnePacketByUnderTheCeiling) {
  LaneDownload q({.maxWaiting = 100, .windowFloor = 3000, .windowMax = 5000}, 0);
  const auto now = LaneDownload::Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.enqueue(pkt(1000, uint8_t(i)), now));
  BatchBuilder a = BatchBuilder::dataBatch(0);
  EXPECT_EQ(q.handOut(a, 1 << 20, 64, now), 3u) << "the window: 3000 bytes";
  // Over the window, each request still gets one packet, so that no request waits for an
  // acknowledgement that may be queued behind it; at the ceiling none.
  for (uint32_t n = 3; n < 5; ++n) {
    BatchBuilder b = BatchBuilder::dataBatch(n);
    EXPECT_EQ(q.handOut(b, 1 << 20, 64, now), 1u);
  }
  EXPECT_EQ(q.inFlightBytes(), 5000);
  EXPECT_FALSE(q.canHandOut());
  BatchBuilder c = BatchBuilder::dataBatch(5);
  EXPECT_EQ(q.handOut(c, 1 << 20, 64, now), 0u);
  EXPECT_EQ(q.acknowledge(0, now + 10ms), 1000u);
  EXPECT_TRUE(q.canHandOut());
  // The count bound of a reply holds too.
  EXPECT_EQ(q.handOut(c, 1 << 20, 1, now), 1u);
}

TEST(LaneDownload, TheWindowGrowsAsAcknowledgementsShowThePath) {
  LaneDownload q({.maxWaiting = 100000, .windowFloor = 64 << 10, .windowMax = 64 << 20}, 0);
  auto now = LaneDownload::Clock::now();
  uint32_t next = 0;
  // Every round trip of 10 ms everything in flight is acknowledged and the sender hands
  // out as much as the window takes: it doubles each time.
  for (int round = 0; round < 6; ++round) {
    while (q.waitingPackets() < 5000) q.enqueue(pkt(1000, 0), now);
    for (;;) {
      BatchBuilder b = BatchBuilder::dataBatch(next);
      const int64_t before = q.inFlightBytes();
      if (before + 1000 > q.window().window()) break;
      next += static_cast<uint32_t>(q.handOut(b, 1 << 20, 64, now));
    }
    now += 10ms;
    q.acknowledge(next - 1, now);
  }
  EXPECT_GE(q.window().window(), 16 * (64 << 10));
}

}  // namespace
}  // namespace vx::server
