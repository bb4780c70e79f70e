// The list of servers: how --server-host entries read (a single host exactly as before the
// list), the order OPEN tries them in, and the server line a launcher moves on from.
#include "cmd/vexlortcp-vpn-client/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vx::client {
namespace {

TEST(ServerList, EntriesWithAndWithoutPorts) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;  // empty: an error
  };
  const Case cases[] = {
      // One host: exactly the address it always gave.
      {"vpn.example", {"vpn.example:53"}},
      {"198.51.100.7", {"198.51.100.7:53"}},
      {"2001:db8::1", {"[2001:db8::1]:53"}},
      {"[2001:db8::1]", {"[[2001:db8::1]]:53"}},  // brackets without a port stay, as ever
      {" spaced", {" spaced:53"}},                 // a single host is not trimmed
      // The list's syntax.
      {"vpn.example:8053", {"vpn.example:8053"}},
      {"[2001:db8::1]:8053", {"[2001:db8::1]:8053"}},
      {"a,b", {"a:53", "b:53"}},
      {"a:1, b:65535 ,c", {"a:1", "b:65535", "c:53"}},
      {"2001:db8::1,[2001:db8::2]:9", {"[2001:db8::1]:53", "[2001:db8::2]:9"}},
      {"::1:8053", {"[::1:8053]:53"}},  // no brackets: all of it is the IPv6 address
      // Refused.
      {"a,,b", {}},
      {",a", {}},
      {"a, ", {}},
      {"a:", {}},
      {"a:0", {}},
      {"a:65536", {}},
      {"a:-1", {}},
      {"a:1x", {}},
      {"[::1]:", {}},
      {"[::1]:http", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<ServerEntry>> r = parseServerList(c.text, 53);
    if (c.addresses.empty()) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    std::vector<std::string> got;
    for (const ServerEntry& e : *r) got.push_back(e.address());
    EXPECT_EQ(got, c.addresses) << c.text;
  }
  EXPECT_EQ(parseServerList("a:0", 53).error().message(), "invalid server port");
}

TEST(ServerList, OrderedFromTheStartWrappingAndRandomAPermutation) {
  EXPECT_EQ(serverTryOrder(3, ServerOrder::kOrdered, 0, 0), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(serverTryOrder(3, ServerOrder::kOrdered, 1, 0), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(serverTryOrder(3, ServerOrder::kOrdered, 5, 0), (std::vector<size_t>{2, 0, 1}));
  EXPECT_EQ(serverTryOrder(3, ServerOrder::kOrdered, -1, 0), (std::vector<size_t>{2, 0, 1}));
  EXPECT_EQ(serverTryOrder(1, ServerOrder::kOrdered, 7, 0), (std::vector<size_t>{0}));
  std::set<std::vector<size_t>> seen;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    std::vector<size_t> o = serverTryOrder(4, ServerOrder::kRandom, 2, seed);
    std::vector<size_t> sorted = o;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<size_t>{0, 1, 2, 3})) << seed;
    seen.insert(o);
  }
  EXPECT_GT(seen.size(), 8u) << "the seed changes the order";
  EXPECT_EQ(parseServerOrder("ordered"), ServerOrder::kOrdered);
  EXPECT_EQ(parseServerOrder("random"), ServerOrder::kRandom);
  EXPECT_FALSE(parseServerOrder("Random"));
}

TEST(ServerList, AttemptsAndTheLineALauncherReads) {
  EXPECT_EQ(openAttempts(1), 6);
  EXPECT_EQ(openAttempts(6), 6);
  EXPECT_EQ(openAttempts(9), 9);
  EXPECT_EQ(serverLine(2, "[2001:db8::1]:53"), "VPN SERVER index=2 addr=[2001:db8::1]:53");
  EXPECT_EQ(nextStartFromServerLine(serverLine(2, "h:1")), 3);
  EXPECT_EQ(nextStartFromServerLine(serverLine(0, "h:1")), 1);
  for (const char* other : {"VPN SERVER index=", "VPN SERVER index=x addr=h", "VPN SERVER index=1",
                            "VPN READY", "VPN SERVER index=-1 addr=h"}) {
    EXPECT_FALSE(nextStartFromServerLine(other)) << other;
  }
}

}  // namespace
}  // namespace vx::client
