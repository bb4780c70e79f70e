// Random VPN addresses: always a client's host of the plan, never the network, broadcast,
// server or default address, nor one tried before.
#include "cmd/vexlortcp-vpn-launch/addresses.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/common/ipaddr.h"

namespace vx::launch {
namespace {

RandomBits sequence(std::vector<uint64_t> values) {
  auto at = std::make_shared<size_t>(0);
  return [values, at] { return values[(*at)++ % values.size()]; };
}

TEST(PickAddresses, SkipsTheReservedHostsAndThoseTriedBefore) {
  // Network, server, default, broadcast, and 0x1_0005 whose low 16 bits are host 5.
  EXPECT_EQ(pickIPv4(sequence({0, 1, 2, 0xffff, 0x10005})), "10.123.0.5");
  EXPECT_EQ(pickIPv4(sequence({0x0102, 0x0304}), {"10.123.1.2"}), "10.123.3.4");
  EXPECT_EQ(pickIPv4(sequence({0xfffe})), "10.123.255.254");
  EXPECT_EQ(pickIPv6(sequence({0, 1, 2, 0xabc})), "fd7a:5665:786c:6f72::abc");
  EXPECT_EQ(pickIPv6(sequence({0xffffffffffffffffULL})), "fd7a:5665:786c:6f72:ffff:ffff:ffff:ffff");
  EXPECT_EQ(pickIPv6(sequence({7, 8}), {"fd7a:5665:786c:6f72::7"}), "fd7a:5665:786c:6f72::8");
}

TEST(PickAddresses, TheSystemSourceStaysInsideThePlan) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string v4 = pickIPv4(systemRandomBits);
    const std::optional<IPAddr> a = IPAddr::parse(v4);
    ASSERT_TRUE(a && a->is4()) << v4;
    EXPECT_EQ(a->bytes()[0], 10);
    EXPECT_EQ(a->bytes()[1], 123);
    const int host = a->bytes()[2] * 256 + a->bytes()[3];
    EXPECT_TRUE(host > 2 && host < 0xffff) << v4;
    const std::string v6 = pickIPv6(systemRandomBits);
    EXPECT_EQ(v6.rfind("fd7a:5665:786c:6f72:", 0), 0u) << v6;
    seen.insert(v4);
  }
  EXPECT_GT(seen.size(), 1900u) << "random, not a few values again and again";
}

TEST(EndedForAddressInUse, OnlyTheServersRefusalOfTheAddress) {
  EXPECT_TRUE(endedForAddressInUse("VPN stopped: client VPN address already in use"));
  EXPECT_FALSE(endedForAddressInUse("VPN stopped: authentication failed"));
  EXPECT_FALSE(endedForAddressInUse("VPN stopped: client VPN address already in use (not)"));
  EXPECT_FALSE(endedForAddressInUse(""));
}

}  // namespace
}  // namespace vx::launch
