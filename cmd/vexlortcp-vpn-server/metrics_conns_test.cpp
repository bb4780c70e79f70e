// The metrics endpoint's places: which connection gives way to a newcomer, per source and
// in all, that one which has asked never does, and that a place is neither lost nor
// counted twice when connections leave, are evicted or take a place back.
#include "cmd/vexlortcp-vpn-server/metrics_conns.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace vx::server {
namespace {

MetricsSource src(const char* text) { return metricsSourceOf(asio::ip::make_address(text)); }

// A table and its connections by name; an eviction is recorded when it runs on the
// connections' executor (settle()).
struct Harness {
  Harness(int64_t total, int64_t perSource) : conns(total, perSource) {}
  MetricsConns::Entry& make(const std::string& name, const char* source) {
    names.push_back(name);
    MetricsConns::Entry& e = entries.emplace_back();
    e.ex = io.get_executor();
    e.source = src(source);
    e.evict = [this, name] { evicted.push_back(name); };
    return e;
  }
  bool admit(const std::string& name, const char* source) { return conns.admit(make(name, source)); }
  MetricsConns::Entry& at(const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return entries[i];
    }
    throw std::out_of_range(name);
  }
  // The evictions posted so far, in order; cleared.
  std::vector<std::string> settle() {
    io.restart();
    io.poll();
    return std::exchange(evicted, {});
  }
  asio::io_context io;
  MetricsConns conns;
  std::deque<MetricsConns::Entry> entries;  // stable addresses
  std::vector<std::string> names;
  std::vector<std::string> evicted;
};

using Names = std::vector<std::string>;

TEST(MetricsConns, ASourceAtItsCapGivesUpItsOwnOldestIdleConnection) {
  Harness h(8, 2);
  EXPECT_TRUE(h.admit("a1", "192.0.2.1"));
  EXPECT_TRUE(h.admit("a2", "192.0.2.1"));
  EXPECT_TRUE(h.admit("b1", "192.0.2.2"));
  EXPECT_EQ(h.settle(), Names{});
  EXPECT_TRUE(h.admit("a3", "192.0.2.1"));
  EXPECT_EQ(h.settle(), Names{"a1"}) << "the source's oldest, not b1 and not a2";
  EXPECT_EQ(h.conns.size(), 3u);
  // Once its connections have asked, the source gets no more, while another still does.
  h.conns.asked(h.at("a2"));
  h.conns.asked(h.at("a3"));
  EXPECT_FALSE(h.admit("a4", "192.0.2.1"));
  EXPECT_TRUE(h.admit("b2", "192.0.2.2"));
  EXPECT_EQ(h.settle(), Names{});
  // A connection that leaves gives its place back to its source.
  h.conns.leave(h.at("a2"));
  EXPECT_TRUE(h.admit("a5", "192.0.2.1"));
  EXPECT_EQ(h.conns.size(), 4u);
}

TEST(MetricsConns, AFullTableGivesUpTheOldestIdleConnectionOfAnySource) {
  Harness h(3, 0);  // no cap per source
  EXPECT_TRUE(h.admit("x1", "192.0.2.1"));
  EXPECT_TRUE(h.admit("x2", "192.0.2.1"));
  EXPECT_TRUE(h.admit("y1", "192.0.2.2"));
  h.conns.asked(h.at("x1"));
  EXPECT_TRUE(h.admit("z1", "192.0.2.3"));
  EXPECT_EQ(h.settle(), Names{"x2"}) << "x1 has asked, so x2 is the oldest that may go";
  EXPECT_TRUE(h.admit("z2", "192.0.2.3"));
  EXPECT_EQ(h.settle(), Names{"y1"});
  EXPECT_EQ(h.conns.size(), 3u);
  h.conns.asked(h.at("z1"));
  h.conns.asked(h.at("z2"));
  EXPECT_FALSE(h.admit("w1", "192.0.2.4")) << "every place holds a connection that asked";
  EXPECT_EQ(h.settle(), Names{});
  // Leaving twice, or after an eviction, gives back nothing more.
  h.conns.leave(h.at("x2"));
  h.conns.leave(h.at("z1"));
  h.conns.leave(h.at("z1"));
  EXPECT_EQ(h.conns.size(), 2u);
  EXPECT_TRUE(h.admit("w2", "192.0.2.4"));
  EXPECT_EQ(h.settle(), Names{}) << "a free place was there";
  EXPECT_EQ(h.conns.size(), 3u);
}

TEST(MetricsConns, AnEvictedConnectionThatAsksTakesAPlaceBack) {
  Harness h(8, 2);
  EXPECT_TRUE(h.admit("s", "192.0.2.1"));   // a scraper whose request is on its way
  EXPECT_TRUE(h.admit("a1", "192.0.2.1"));
  EXPECT_TRUE(h.admit("a2", "192.0.2.1"));  // s is the oldest idle one of its source
  EXPECT_EQ(h.settle(), Names{"s"});
  // Its request line comes in before it has ended: it takes the place of the next idle
  // one of its source instead.
  EXPECT_TRUE(h.conns.asked(h.at("s")));
  EXPECT_EQ(h.settle(), Names{"a1"});
  EXPECT_EQ(h.conns.size(), 2u);
  EXPECT_TRUE(h.conns.asked(h.at("s"))) << "asking again changes nothing";
  EXPECT_TRUE(h.admit("a3", "192.0.2.1"));
  EXPECT_EQ(h.settle(), Names{"a2"});
  // When every place it could take holds one that has asked, it gets none.
  EXPECT_TRUE(h.admit("a4", "192.0.2.1"));
  EXPECT_EQ(h.settle(), Names{"a3"});
  EXPECT_TRUE(h.conns.asked(h.at("a4")));
  EXPECT_FALSE(h.conns.asked(h.at("a3"))) << "a3 asked too late";
  EXPECT_FALSE(h.admit("a5", "192.0.2.1"));
  EXPECT_EQ(h.conns.size(), 2u);
}

TEST(MetricsConns, SourcesAreAddressesForIPv4AndSlash64sForIPv6) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // as a dual-stack listener sees IPv4
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // mapped: not cut to a /64
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(src(c.a) == src(c.b), c.same);
  }
}

}  // namespace
}  // namespace vx::server
