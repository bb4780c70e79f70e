#include "cmd/vexlortcp-vpn-server/packet.h"

#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"

namespace vx::server {
namespace {

using namespace testutil;

TEST(PacketAddresses, HeaderChecks) {
  const IPAddr a4 = ip("10.123.0.2"), b4 = ip("198.18.0.7");
  const IPAddr a6 = ip("fd7a:5665:786c:6f72::2"), b6 = ip("2001:db8::7");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::string err;  // empty: the addresses below
    IPAddr src, dst;
  };
  std::vector<uint8_t> v5(40, 0);
  v5[0] = 0x50;
  std::vector<uint8_t> v0(40, 0);
  const std::vector<Case> cases = {
      {"empty", {}, "empty IP packet", {}, {}},
      {"minimal IPv4", ipv4Packet(a4, b4, 20), "", a4, b4},
      {"IPv4 of 19 bytes", ipv4Packet(a4, b4, 19, 19), "short IPv4 packet", {}, {}},
      {"IPv4 total length above the bytes", ipv4Packet(a4, b4, 40, 60),
       "invalid IPv4 total length", {}, {}},
      {"IPv4 total length below 20", ipv4Packet(a4, b4, 40, 10), "invalid IPv4 total length",
       {}, {}},
      {"IPv4 with trailing bytes", ipv4Packet(a4, b4, 100, 60), "", a4, b4},
      {"IPv6 of 39 bytes", ipv6Packet(a6, b6, 39, 0), "short IPv6 packet", {}, {}},
      {"minimal IPv6", ipv6Packet(a6, b6, 40, 0), "", a6, b6},
      {"IPv6 payload length above the bytes", ipv6Packet(a6, b6, 120, 100),
       "invalid IPv6 payload length", {}, {}},
      {"IPv6 with trailing bytes", ipv6Packet(a6, b6, 140, 100), "", a6, b6},
      {"version 5", v5, "unsupported IP version", {}, {}},
      {"version 0", v0, "unsupported IP version", {}, {}},
      // The family comes from the version nibble: an IPv4 packet never yields IPv6 values.
      {"IPv4 from a mapped-looking source", ipv4Packet(ip("10.123.0.2"), b4, 20), "", a4, b4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = packetAddresses(c.packet);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->src, c.src) << r->src.toString();
    EXPECT_EQ(r->dst, c.dst) << r->dst.toString();
  }
}

TEST(DestinationAllowed, EgressPolicy) {
  struct Case {
    const char* dst;
    bool withoutPrivate;
    bool withPrivate;
  };
  const std::vector<Case> cases = {
      // never: unspecified and multicast
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"224.0.0.251", false, false},
      {"239.255.255.255", false, false},
      {"ff02::1", false, false},
      {"::ffff:224.0.0.1", false, false},
      // only with --allow-private
      {"10.123.0.1", false, true},
      {"10.0.0.1", false, true},
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:10.1.2.3", false, true},
      {"169.254.1.1", false, true},
      {"fe80::1", false, true},
      {"febf::1", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"192.168.0.1", false, true},
      {"fd00::1", false, true},
      {"fc00::1", false, true},
      {"fd7a:5665:786c:6f72::1", false, true},
      // always
      {"172.32.0.1", true, true},
      {"172.15.255.255", true, true},
      {"100.64.0.1", true, true},
      {"192.0.2.1", true, true},
      {"198.18.0.2", true, true},
      {"223.255.255.255", true, true},
      {"8.8.8.8", true, true},
      {"2001:db8::1", true, true},
      {"fec0::1", true, true},  // outside fe80::/10
      {"::2", true, true},      // loopback is ::1 only
      {"::ffff:8.8.8.8", true, true},
      {"::ffff:0.0.0.0", true, true},  // not one of the two exact unspecified values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const IPAddr a = ip(c.dst);
    EXPECT_EQ(destinationAllowed(a, false), c.withoutPrivate);
    EXPECT_EQ(destinationAllowed(a, true), c.withPrivate);
  }
}

}  // namespace
}  // namespace vx::server
