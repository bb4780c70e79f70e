#include "internal/offload/gso.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/offload/test_packets.h"

namespace vx::offload {
namespace {

using test::checksumsHold;
using test::counting;
using test::makePartial;
using test::TcpSpec;
using test::tcpPacket;
using test::udpPacket;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

OffloadHeader tcpGso(int version, uint16_t mss, size_t ipHeader = 0) {
  OffloadHeader h;
  h.needsChecksum = true;
  h.gso = version == 4 ? GsoType::TcpV4 : GsoType::TcpV6;
  h.segmentSize = mss;
  h.checksumStart = uint16_t(ipHeader ? ipHeader : (version == 4 ? 20 : 40));
  h.checksumOffset = 16;
  h.headerLength = uint16_t(h.checksumStart + 32);  // the test packets' 12 option bytes
  return h;
}

std::vector<std::vector<uint8_t>> segmentAll(const OffloadHeader& h,
                                             const std::vector<uint8_t>& p) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  Segment(h, p, scratch, [&](std::span<const uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  return out;
}

TEST(VnetHeaderTest, RoundTripsAndRefusesUnknownTypes) {
  OffloadHeader h = tcpGso(6, 1208);
  h.ecn = true;
  uint8_t raw[kVnetHeaderSize];
  EncodeVnetHeader(h, raw);
  EXPECT_EQ(raw[0], 1) << "needs checksum";
  EXPECT_EQ(raw[1], 0x84) << "TCPv6 with ECN";
  Result<OffloadHeader> back = DecodeVnetHeader(raw);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  for (uint8_t type : {2, 3, 6, 0x7F}) {  // 3: UDP fragmentation offload, long gone
    raw[1] = type;
    Result<OffloadHeader> r = DecodeVnetHeader(raw);
    ASSERT_FALSE(r.ok()) << int(type);
    EXPECT_EQ(r.error().message(), "bad offload header: unknown segmentation type");
  }
  raw[0] = 2;  // data valid: the kernel checked the checksum; nothing to do
  raw[1] = 0;
  back = DecodeVnetHeader(raw);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->needsChecksum);
}

TEST(CheckOffloadTest, NormalisesFieldsFromTheKernel) {
  const auto p = tcpPacket({.version = 4}, counting(5000));
  OffloadHeader h = tcpGso(4, 1400);
  h.headerLength = 128;  // the kernel's linear part, more than the headers
  Result<OffloadHeader> r = CheckOffload(h, p, /*exact=*/false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->headerLength, 52);
  EXPECT_FALSE(CheckOffload(h, p, /*exact=*/true).ok()) << "a peer must send them exact";
  EXPECT_TRUE(CheckOffload(*r, p, /*exact=*/true).ok());
  // Plain stays plain, whatever the packet.
  const std::vector<uint8_t> junk = {0x99, 1, 2};
  EXPECT_TRUE(CheckOffload(OffloadHeader{}, junk, true).ok());
}

TEST(CheckOffloadTest, RefusesWhatCannotBeSegmentedSoundly) {
  const auto v4 = tcpPacket({.version = 4}, counting(3000));
  const auto v6 = tcpPacket({.version = 6}, counting(3000));
  const auto udp4 = udpPacket(4, counting(3000));
  auto fragment = v4;
  fragment[6] = 0x20;  // more fragments
  auto cut = v4;
  cut.pop_back();
  auto icmp = v4;
  icmp[9] = 1;
  OffloadHeader csumOnly;
  csumOnly.needsChecksum = true;
  csumOnly.checksumStart = 20;
  csumOnly.checksumOffset = 16;
  csumOnly.headerLength = 52;
  struct Case {
    const char* what;
    OffloadHeader h;
    std::vector<uint8_t> packet;
    std::string want;  // after "bad offload header: "
  };
  auto with = [](OffloadHeader h, auto change) {
    change(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"TCPv4 type on IPv6", tcpGso(4, 1400, 40), v6, "segmentation type does not match the packet"},
      {"TCPv6 type on IPv4", tcpGso(6, 1400, 20), v4, "segmentation type does not match the packet"},
      {"TCP type on UDP", tcpGso(4, 1400), udp4, "segmentation type does not match the packet"},
      {"segment size 0", tcpGso(4, 0), v4, "segment size 0"},
      {"no partial checksum", with(tcpGso(4, 1400), [](auto& h) { h.needsChecksum = false; }), v4,
       "segmentation without a partial checksum"},
      {"checksum start elsewhere", with(csumOnly, [](auto& h) { h.checksumStart = 12; }), v4,
       "fields do not match the packet's headers"},
      {"checksum offset at the source address", with(csumOnly, [](auto& h) { h.checksumOffset = 0; }), v4,
       "fields do not match the packet's headers"},
      {"not TCP or UDP", csumOnly, icmp, "not a whole TCP or UDP packet"},
      {"an IPv4 fragment", csumOnly, fragment, "not a whole TCP or UDP packet"},
      {"length field not the packet's", csumOnly, cut, "invalid IPv4 total length"},
      {"ECN on UDP", with(tcpGso(4, 1400), [](auto& h) { h.gso = GsoType::UdpL4; h.ecn = true; }), udp4,
       "ECN on UDP"},
      {"fields without offload", with(OffloadHeader{}, [](auto& h) { h.segmentSize = 5; }), v4,
       "fields without offload"},
  };
  for (const Case& c : cases) {
    Result<OffloadHeader> r = CheckOffload(c.h, c.packet, /*exact=*/true);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), "bad offload header: " + c.want) << c.what;
  }
  auto headersOnly = tcpPacket({.version = 4}, {});
  EXPECT_EQ(CheckOffload(tcpGso(4, 1400), headersOnly, true).error().message(),
            "bad offload header: no payload to segment");
}

TEST(SegmentTest, CutsTcpAsTheKernelWould) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const auto payload = counting(10000, 3);
    auto super = tcpPacket({.version = version, .seq = 0xFFFFF000, .flags = 0x10 | 0x08 | 0x01 | 0x80,
                            .id = 0xFFFE},
                           payload);  // ACK PSH FIN CWR; the sequence wraps inside
    makePartial(super);
    const OffloadHeader h = tcpGso(version, 1400);
    ASSERT_TRUE(CheckOffload(h, super, true).ok());
    const auto segs = segmentAll(h, super);
    ASSERT_EQ(segs.size(), 8u);  // 7 x 1400 + 200
    EXPECT_EQ(CountSegments(h, super.size()).packets, 8u);
    EXPECT_EQ(CountSegments(h, super.size()).bytes, super.size() + 7 * h.headerLength);
    std::vector<uint8_t> joined;
    const size_t ip = version == 4 ? 20 : 40;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      EXPECT_TRUE(checksumsHold(s)) << "segment " << i;
      EXPECT_EQ(s.size(), 52u + (version == 6 ? 20 : 0) + (i < 7 ? 1400 : 200));
      EXPECT_EQ(be32(s.data() + ip + 4), uint32_t(0xFFFFF000 + i * 1400));
      const uint8_t flags = s[ip + 13];
      EXPECT_EQ(flags & 0x10, 0x10);
      EXPECT_EQ((flags & 0x09) != 0, i == 7) << "PSH and FIN on the last only";
      EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR on the first only";
      if (version == 4) {
        EXPECT_EQ(be16(s.data() + 4), uint16_t(0xFFFE + i));
        EXPECT_EQ(be16(s.data() + 2), s.size());
      } else {
        EXPECT_EQ(be16(s.data() + 4), s.size() - 40);
      }
      joined.insert(joined.end(), s.begin() + long(h.headerLength), s.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(SegmentTest, CutsUdpIntoDatagrams) {
  for (int version : {4, 6}) {
    const auto payload = counting(3000);
    auto super = udpPacket(version, payload);
    makePartial(super);
    OffloadHeader h;
    h.needsChecksum = true;
    h.gso = GsoType::UdpL4;
    h.segmentSize = 1200;
    h.checksumStart = uint16_t(version == 4 ? 20 : 40);
    h.checksumOffset = 6;
    h.headerLength = uint16_t(h.checksumStart + 8);
    ASSERT_TRUE(CheckOffload(h, super, true).ok());
    const auto segs = segmentAll(h, super);
    ASSERT_EQ(segs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(checksumsHold(segs[i]));
      const size_t len = i < 2 ? 1200 : 600;
      EXPECT_EQ(be16(segs[i].data() + h.checksumStart + 4), 8 + len) << "UDP length";
      EXPECT_TRUE(std::equal(segs[i].begin() + h.headerLength, segs[i].end(),
                             payload.begin() + long(i * 1200)));
    }
  }
}

TEST(SegmentTest, CompletesAPartialChecksumAndPassesPlainPackets) {
  const auto whole = tcpPacket({.version = 6}, counting(999));
  auto partial = whole;
  makePartial(partial);
  ASSERT_FALSE(checksumsHold(partial));
  Result<OffloadHeader> h = CheckOffload(
      OffloadHeader{.needsChecksum = true, .checksumStart = 40, .checksumOffset = 16}, partial, false);
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto segs = segmentAll(*h, partial);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], whole);
  segs = segmentAll(OffloadHeader{}, whole);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], whole);
}

TEST(SplitTest, PiecesCutToTheSameSegments) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    auto super = tcpPacket({.version = version, .flags = 0x18}, counting(65400 - 72));
    makePartial(super);
    const OffloadHeader h = tcpGso(version, 1208);
    ASSERT_TRUE(CheckOffload(h, super, true).ok());
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<OffloadHeader> headers;
    std::vector<uint8_t> scratch;
    Split(h, super, 30000, scratch, [&](const OffloadHeader& ph, std::span<const uint8_t> p) {
      headers.push_back(ph);
      pieces.emplace_back(p.begin(), p.end());
    });
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<std::vector<uint8_t>> viaPieces;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), 30000u);
      ASSERT_TRUE(CheckOffload(headers[i], pieces[i], true).ok()) << "piece " << i;
      for (auto& s : segmentAll(headers[i], pieces[i])) viaPieces.push_back(std::move(s));
    }
    EXPECT_EQ(viaPieces, segmentAll(h, super));
    // One that fits goes as it is.
    pieces.clear();
    Split(h, super, 65535, scratch, [&](const OffloadHeader&, std::span<const uint8_t> p) {
      pieces.emplace_back(p.begin(), p.end());
    });
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], super);
  }
}

}  // namespace
}  // namespace vx::offload
