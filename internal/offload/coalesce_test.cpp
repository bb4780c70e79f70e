#include "internal/offload/coalesce.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/offload/test_packets.h"

namespace vx::offload {
namespace {

using test::counting;
using test::TcpSpec;
using test::tcpPacket;
using test::udpPacket;

struct Out {
  OffloadHeader h;
  std::vector<uint8_t> p;
};

struct Fixture {
  std::vector<Out> out;
  Coalescer c{[this](const OffloadHeader& h, std::span<const uint8_t> p) {
    out.push_back({h, std::vector<uint8_t>(p.begin(), p.end())});
  }};
  // What came out, cut again into plain packets.
  std::vector<std::vector<uint8_t>> cutAgain() const {
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint8_t> scratch;
    for (const Out& o : out) {
      EXPECT_TRUE(CheckOffload(o.h, o.p, /*exact=*/true).ok());
      Segment(o.h, o.p, scratch, [&](std::span<const uint8_t> s) { all.emplace_back(s.begin(), s.end()); });
    }
    return all;
  }
};

// n segments of one flow, mss bytes each but the last (`last` bytes), IDs counting up.
std::vector<std::vector<uint8_t>> flow(int version, size_t n, size_t mss, size_t last,
                                       uint32_t seq = 5000, uint16_t id = 40) {
  std::vector<std::vector<uint8_t>> v;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = i + 1 < n ? mss : last;
    v.push_back(tcpPacket({.version = version, .seq = seq, .id = uint16_t(id + i)},
                          counting(len, uint8_t(i))));
    seq += uint32_t(len);
  }
  return v;
}

TEST(CoalescerTest, JoinsARunAndItCutsBackToTheSamePackets) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    Fixture f;
    const auto in = flow(version, 20, 1200, 700);
    for (const auto& p : in) f.c.add(p);
    EXPECT_TRUE(f.out.empty()) << "held until flushed";
    f.c.flush();
    ASSERT_EQ(f.out.size(), 1u);
    const OffloadHeader& h = f.out[0].h;
    EXPECT_EQ(h.gso, version == 4 ? GsoType::TcpV4 : GsoType::TcpV6);
    EXPECT_TRUE(h.needsChecksum);
    EXPECT_EQ(h.segmentSize, 1200);
    EXPECT_EQ(f.out[0].p.size(), in[0].size() - 1200 + 19 * 1200 + 700);
    EXPECT_EQ(f.cutAgain(), in);
  }
}

TEST(CoalescerTest, KeepsEveryPacketAndItsOrderWhereRunsBreak) {
  Fixture f;
  std::vector<std::vector<uint8_t>> in;
  auto push = [&](std::vector<uint8_t> p) {
    in.push_back(p);
    f.c.add(p);
  };
  const auto a = flow(4, 4, 1000, 1000);
  push(a[0]);
  push(a[1]);
  push(udpPacket(4, counting(100)));  // another protocol in between
  push(a[2]);
  push(a[3]);
  // A gap in the sequence, a pure acknowledgement, a FIN, a push.
  push(tcpPacket({.seq = 99999, .id = 44}, counting(1000)));
  push(tcpPacket({.seq = 100999, .id = 45}, {}));
  push(tcpPacket({.seq = 100999, .flags = 0x11, .id = 46}, counting(10)));
  const auto b = flow(6, 3, 800, 800, 7);
  push(b[0]);
  push(tcpPacket({.version = 6, .seq = 807, .flags = 0x18}, counting(800, 1)));  // PSH: the run ends
  push(b[2]);
  // Smaller, then the first's size again: the run ended at the smaller one.
  const auto c = flow(4, 1, 1000, 1000, 1);
  push(c[0]);
  push(tcpPacket({.seq = 1001, .id = 41}, counting(500)));
  push(tcpPacket({.seq = 1501, .id = 42}, counting(500)));
  f.c.flush();
  const auto again = f.cutAgain();
  ASSERT_EQ(again.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(again[i] == in[i]) << "packet " << i;
  // a[0]+a[1], a[2]+a[3], b[0]+b[1] (the push), c[0]+the smaller one: 14 packets in, 10 out.
  EXPECT_EQ(f.out.size(), 10u);
}

TEST(CoalescerTest, LeavesAloneWhatDiffersInAnyHeaderField) {
  const auto base = flow(4, 2, 1000, 1000);
  struct Case {
    const char* what;
    TcpSpec second;
  };
  const std::vector<Case> cases = {
      {"acknowledgement", {.seq = 6000, .ack = 78, .id = 41}},
      {"window", {.seq = 6000, .id = 41, .window = 501}},
      {"identification not one on, with DF", {.seq = 6000, .id = 43}},
      {"option bytes", {.seq = 6000, .id = 41, .optionBytes = 8}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.c.add(base[0]);
    f.c.add(tcpPacket(c.second, counting(1000, 1)));
    f.c.flush();
    EXPECT_EQ(f.out.size(), 2u) << c.what;
    for (const Out& o : f.out) EXPECT_TRUE(o.h.plain()) << c.what;
  }
  // The same identification is fine with DF (as Linux sends it).
  Fixture f;
  f.c.add(base[0]);
  f.c.add(tcpPacket({.seq = 6000, .id = 40}, counting(1000, 1)));
  f.c.flush();
  EXPECT_EQ(f.out.size(), 1u);
}

TEST(CoalescerTest, StopsAtTheSizeLimit) {
  Fixture f;
  Coalescer small([&](const OffloadHeader& h, std::span<const uint8_t> p) {
    f.out.push_back({h, std::vector<uint8_t>(p.begin(), p.end())});
  }, 5000);
  const auto in = flow(4, 10, 1000, 1000);
  for (const auto& p : in) small.add(p);
  small.flush();
  for (const Out& o : f.out) EXPECT_LE(o.p.size(), 5000u);
  EXPECT_EQ(f.out.size(), 3u);  // 4 + 4 + 2 segments of 1000 behind 52 bytes of headers
  EXPECT_EQ(f.cutAgain(), in);
}

}  // namespace
}  // namespace vx::offload
