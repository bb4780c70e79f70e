// The tunnel's flow queue on its own: flows served in turns (a new one first), the delay
// target dropping or marking what waits too long, a full queue giving way at its fattest
// flow; and the flow hash and the CE mark it relies on.
#include "internal/flow/flow_queue.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/flow/flow_key.h"

namespace vx::flow {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An IPv4 packet of `size` bytes: UDP between fixed addresses, `port` its source port,
// `tos` its traffic class byte, with a valid header checksum.
Bytes ipv4(size_t size, uint16_t port, uint8_t tos = 0, uint8_t proto = 17) {
  Bytes p(size, 0);
  p[0] = 0x45;
  p[1] = tos;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[4] = {10, 123, 0, 2}, dst[4] = {198, 18, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = uint8_t(port >> 8);
  p[21] = uint8_t(port);
  p[23] = 53;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  return p;
}
bool checksumOK(const Bytes& p) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

constexpr uint64_t kSeed = 42;
uint32_t flowOf(const Bytes& p) { return FlowHash(p, kSeed); }

TEST(FlowHash, OneHashPerFlow) {
  EXPECT_EQ(flowOf(ipv4(100, 1000)), flowOf(ipv4(1400, 1000))) << "size is no part of a flow";
  EXPECT_NE(flowOf(ipv4(100, 1000)), flowOf(ipv4(100, 1001)));
  EXPECT_NE(flowOf(ipv4(100, 1000, 0, 17)), flowOf(ipv4(100, 1000, 0, 6)));
  EXPECT_NE(FlowHash(ipv4(100, 1000), 1), FlowHash(ipv4(100, 1000), 2)) << "the seed";
  // Fragments of one datagram, the first one included, share a hash whatever their bytes.
  Bytes first = ipv4(100, 1000), later = ipv4(100, 7777);
  first[6] = 0x20;  // more fragments
  later[7] = 0x10;  // an offset
  EXPECT_EQ(flowOf(first), flowOf(later));
  // ICMP echoes: the identifier decides, the sequence number does not.
  Bytes ping = ipv4(84, 0, 0, 1), ping2 = ipv4(84, 0, 0, 1), other = ipv4(84, 0, 0, 1);
  ping[20] = ping2[20] = other[20] = 8;
  ping[24] = ping2[24] = 0x12;
  other[24] = 0x13;
  ping2[27] = 9;  // a later sequence number
  EXPECT_EQ(flowOf(ping), flowOf(ping2));
  EXPECT_NE(flowOf(ping), flowOf(other));
  // IPv6: the ports as for IPv4; garbage still hashes.
  Bytes v6(60, 0);
  v6[0] = 0x60;
  v6[6] = 17;
  v6[41] = 1;
  Bytes v6b = v6;
  v6b[41] = 2;
  EXPECT_NE(flowOf(v6), flowOf(v6b));
  EXPECT_EQ(flowOf(Bytes{0x99}), flowOf(Bytes{0x99}));
}

FlowQueue::Options opts(size_t maxPackets = 1000) {
  FlowQueue::Options o;
  o.maxPackets = maxPackets;
  return o;
}

TEST(FlowQueue, FlowsTakeTurnsAndANewFlowGoesFirst) {
  FlowQueue q(opts());
  FlowQueue::Counts c;
  auto now = Clock::now();
  // Two flows with a backlog, the second one's packets half the size.
  for (int i = 0; i < 40; ++i) {
    const Bytes a = ipv4(1500, 1), b = ipv4(750, 2);
    q.push(a, flowOf(a), now, c);
    q.push(b, flowOf(b), now, c);
    q.push(b, flowOf(b), now, c);
  }
  // A ping joins behind 120 queued packets and leaves first but for the turn under way.
  const Bytes ping = ipv4(84, 3);
  std::map<uint16_t, size_t> bytesBy;
  std::optional<FlowQueue::Packet> p = q.pop(now, c);
  ASSERT_TRUE(p);
  q.push(ping, flowOf(ping), now, c);
  int pingAt = -1;
  for (int i = 0; p; ++i, p = q.pop(now, c)) {
    const uint16_t port = uint16_t((p->bytes[20] << 8) | p->bytes[21]);
    if (port == 3) pingAt = i;
    if (i < 60) bytesBy[port] += p->bytes.size();  // while both have a backlog
  }
  // Behind the turns the two new flows have begun, not behind their backlogs.
  EXPECT_LE(pingAt, 5);
  EXPECT_GE(pingAt, 0);
  // Equal bytes per turn, not equal packets.
  EXPECT_NEAR(double(bytesBy[1]), double(bytesBy[2]), 1600.0);
  EXPECT_EQ(c.droppedPackets, 0u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.flowsHeld(), 0u) << "a drained queue keeps nothing per flow";
}

TEST(FlowQueue, WhatWaitsPastTheTargetForAnIntervalIsDroppedOrMarked) {
  struct Case {
    const char* name;
    uint8_t tos;
    bool ecn;
    bool wantMarks;
  };
  const Case cases[] = {
      {"not ECN-capable: dropped", 0x00, true, false},
      {"ECT(0): marked", 0x02, true, true},
      {"ECT(1): marked", 0x01, true, true},
      {"ECT(0) with marking off: dropped", 0x02, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FlowQueue::Options o = opts(100000);
    o.ecn = k.ecn;
    FlowQueue q(o);
    FlowQueue::Counts c;
    auto now = Clock::now();
    // A sender twice as fast as the link: 2 packets in every 1 ms, 1 out.
    size_t sent = 0, ce = 0;
    for (int ms = 0; ms < 1000; ++ms) {
      for (int i = 0; i < 2; ++i) {
        const Bytes b = ipv4(1500, 1, k.tos);
        q.push(b, flowOf(b), now, c);
      }
      if (std::optional<FlowQueue::Packet> p = q.pop(now, c)) {
        ++sent;
        if ((p->bytes[1] & 3) == 3) {
          ++ce;
          EXPECT_TRUE(checksumOK(p->bytes));
        }
      }
      now += 1ms;
    }
    EXPECT_GT(sent, 900u);
    if (k.wantMarks) {
      EXPECT_GT(c.marked, 0u);
      EXPECT_EQ(ce, c.marked);
      EXPECT_EQ(c.droppedPackets, 0u);
    } else {
      EXPECT_GT(c.droppedPackets, 0u);
      EXPECT_EQ(c.marked, 0u);
    }
    // Nothing is dropped or marked in the first interval above the target (5 ms of queue
    // in 5 ms, then 100 ms): a burst is let through.
  }
  // A queue that drains as fast as it fills keeps its wait below the target: nothing.
  FlowQueue q(opts());
  FlowQueue::Counts c;
  auto now = Clock::now();
  for (int ms = 0; ms < 1000; ++ms) {
    const Bytes b = ipv4(1500, 1);
    q.push(b, flowOf(b), now, c);
    q.push(b, flowOf(b), now, c);
    now += 1ms;
    q.pop(now, c);
    q.pop(now, c);
  }
  EXPECT_EQ(c.droppedPackets + c.marked, 0u);
}

TEST(FlowQueue, AFullQueueGivesWayAtItsFattestFlowAndNeverAtTheNewcomer) {
  FlowQueue q(opts(10));
  FlowQueue::Counts c;
  const auto now = Clock::now();
  for (int i = 0; i < 9; ++i) {
    const Bytes b = ipv4(1000, 1);
    q.push(b, flowOf(b), now, c);
  }
  const Bytes ping = ipv4(84, 2);
  q.push(ping, flowOf(ping), now, c);
  EXPECT_EQ(c.droppedPackets, 0u);
  q.push(ping, flowOf(ping), now, c);  // the eleventh: the bulk flow gives up to half
  EXPECT_GT(c.droppedPackets, 0u);
  EXPECT_LE(q.packets(), 10u);
  size_t pings = 0;
  while (std::optional<FlowQueue::Packet> p = q.pop(now, c)) pings += p->bytes.size() == 84;
  EXPECT_EQ(pings, 2u);
  // A lone flow full of its own packets drops its oldest, never the one just queued.
  FlowQueue lone(opts(3));
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes b = ipv4(200, 1);
    b[30] = i;
    lone.push(b, flowOf(b), now, c);
  }
  std::optional<FlowQueue::Packet> last;
  while (std::optional<FlowQueue::Packet> p = lone.pop(now, c)) last = std::move(p);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes[30], 4);
}

TEST(FlowQueue, APacketPutBackComesOutNext) {
  FlowQueue q(opts());
  FlowQueue::Counts c;
  const auto now = Clock::now();
  for (uint16_t port : {1, 2, 1, 2}) {
    const Bytes b = ipv4(500, port);
    q.push(b, flowOf(b), now, c);
  }
  std::optional<FlowQueue::Packet> p = q.pop(now, c);
  ASSERT_TRUE(p);
  const Bytes first = p->bytes;
  q.unpop(std::move(*p));
  EXPECT_EQ(q.packets(), 4u);
  EXPECT_EQ(q.bytes(), 2000u);
  std::optional<FlowQueue::Packet> again = q.pop(now, c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first);
  EXPECT_EQ(q.oldestWait(now + 7ms), 7ms);
}

TEST(MarkCongestion, OnlyECNCapablePackets) {
  Bytes notEct = ipv4(100, 1, 0x00), ect0 = ipv4(100, 1, 0xB8 | 0x02), ce = ipv4(100, 1, 0x03);
  EXPECT_FALSE(MarkCongestion(notEct));
  EXPECT_EQ(notEct, ipv4(100, 1, 0x00));
  EXPECT_TRUE(MarkCongestion(ect0));
  EXPECT_EQ(ect0[1], 0xBB) << "the DSCP bits are kept";
  EXPECT_TRUE(checksumOK(ect0));
  EXPECT_TRUE(MarkCongestion(ce));
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[1] = 0x10;  // ECT(1) in the traffic class's low bits
  EXPECT_TRUE(MarkCongestion(v6));
  EXPECT_EQ(v6[1], 0x30);
  Bytes v6plain(40, 0);
  v6plain[0] = 0x6B;  // a traffic class without ECN
  EXPECT_FALSE(MarkCongestion(v6plain));
  Bytes tiny{0x45, 2};
  EXPECT_FALSE(MarkCongestion(tiny));  // too short
}

}  // namespace
}  // namespace vx::flow
