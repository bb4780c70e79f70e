#include "cmd/vexlortcp-vpn-server/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "tests/support/stdout_capture.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using protocol::kNoAck;

const char* const kV4 = "10.123.0.2";
const char* const kV6 = "fd7a:5665:786c:6f72::2";

struct Registry : ::testing::Test {
  void SetUp() override {
    mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                         .maxChunk = 65535,
                                         .maxPackets = 16,
                                         .pollWait = 100ms,
                                         .timeout = 300s,
                                         .debug = &stats});
  }
  asio::io_context io;
  debugStats stats;
  std::unique_ptr<vpnManager> mgr;
};

TEST_F(Registry, OpenChecksInOrder) {
  const std::string v4 = "client IPv4 outside VexlorTCP subnet";
  const std::string v6 = "client IPv6 outside VexlorTCP subnet";
  const std::string mtu = "invalid client MTU";
  // An empty err marks a row that must open a session.
  struct Case {
    const char* ipv4;
    const char* ipv6;
    int64_t mtu;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"10.123.0.2", kV6, 1280, ""},
      {"10.123.0.0", "fd7a:5665:786c:6f72::3", 1280, ""},
      {"10.123.255.255", "fd7a:5665:786c:6f72:ffff:ffff:ffff:ffff", 576, ""},
      {"10.123.7.7", "fd7a:5665:786c:6f72::ffff:1", 9000, ""},
      {"10.123.0.1", kV6, 1280, v4},
      {"10.124.0.2", kV6, 1280, v4},
      {"10.122.255.255", kV6, 1280, v4},
      {"fd7a:5665:786c:6f72::2", kV6, 1280, v4},  // an IPv6 value in the IPv4 slot
      {"10.123.0.3", "fd7a:5665:786c:6f72::1", 1280, v6},
      {"10.123.0.3", "fd00::2", 1280, v6},
      {"10.123.0.3", "fd7a:5665:786c:6f73::2", 1280, v6},
      {"10.123.0.3", "::ffff:10.123.0.3", 1280, v6},
      {"10.123.0.3", "10.123.0.3", 1280, v6},
      {"10.123.0.3", "fd7a:5665:786c:6f72::3", 575, mtu},
      {"10.123.0.3", "fd7a:5665:786c:6f72::3", 9001, mtu},
      {"10.123.0.3", "fd7a:5665:786c:6f72::3", -1, mtu},
      // the first failing check decides
      {"10.124.0.2", "fd00::2", 1, v4},
      {"10.123.0.3", "fd00::2", 1, v6},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ipv4) + " " + c.ipv6 + " " + std::to_string(c.mtu));
    // A new identifier for each row keeps addOrGet out of its branch for known sessions, so the
    // row's own values decide the result.
    auto r = mgr->addOrGet(sidOf(++n), ip(c.ipv4), ip(c.ipv6), c.mtu);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(mgr->get(sidOf(n)), *r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(mgr->get(sidOf(n)), nullptr);  // a failed open changes nothing
    }
  }
  // One for each of the four good rows. The count moves whenever a statistics object is given,
  // even with debug output left off.
  EXPECT_EQ(stats.activeSessions.load(), 4);
}

TEST_F(Registry, ReopenMismatchAndAddressesInUse) {
  stats.enabled = true;
  StdoutCapture out;
  auto first = mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip(kV4), ip(kV6), 1280);
  // The different MTU is valid but has no effect: a reopen returns the stored session, which keeps
  // 1280.
  auto again = mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip(kV4), ip(kV6), 1500);
  // The identifier is looked up before the address maps, so a known one with another address is a
  // mismatch and not an address in use.
  auto otherV4 = mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip("10.123.0.9"), ip(kV6), 1280);
  auto otherV6 =
      mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip(kV4), ip("fd7a:5665:786c:6f72::9"), 1280);
  // The MTU check comes before the lookup, so even a known identifier with its right addresses is
  // refused.
  auto badMtu = mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip(kV4), ip(kV6), 100);
  // A new identifier with one taken and one free address; the next call swaps the two. Either
  // clash alone is enough to refuse.
  auto takenV4 = mgr->addOrGet(sidOf(2), ip(kV4), ip("fd7a:5665:786c:6f72::9"), 1280);
  auto takenV6 = mgr->addOrGet(sidOf(2), ip("10.123.0.9"), ip(kV6), 1280);
  const std::string lines = out.text();

  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);  // the same session, its state kept
  EXPECT_EQ((*again)->mtu, 1280);
  EXPECT_EQ(otherV4.error().message(), "session address mismatch");
  EXPECT_EQ(otherV6.error().message(), "session address mismatch");
  EXPECT_EQ(badMtu.error().message(), "invalid client MTU");
  EXPECT_EQ(takenV4.error().message(), "client VPN address already in use");
  EXPECT_EQ(takenV6.error().message(), "client VPN address already in use");
  EXPECT_EQ(stats.activeSessions.load(), 1);
  // One line for seven calls: the reopen and the five refusals log nothing.
  EXPECT_EQ(lines,
            "[DEBUG] SESSION OPEN sid=0a1b2c3d ipv4=10.123.0.2 ipv6=fd7a:5665:786c:6f72::2 "
            "mtu=1280\n");

  // Once removed, the addresses are free and the identifier opens a fresh session.
  StdoutCapture out2;
  mgr->remove(sidOf(0x0a, 0x1b, 0x2c, 0x3d));
  mgr->remove(sidOf(0x0a, 0x1b, 0x2c, 0x3d));  // unknown now: nothing
  mgr->remove(sidOf(77));
  // The IPv6 address was part of refused opens above; it is still free because a refusal stores
  // nothing.
  auto taken = mgr->addOrGet(sidOf(2), ip(kV4), ip("fd7a:5665:786c:6f72::9"), 1280);
  auto fresh = mgr->addOrGet(sidOf(0x0a, 0x1b, 0x2c, 0x3d), ip("10.123.0.5"),
                             ip("fd7a:5665:786c:6f72::5"), 1280);
  const std::string lines2 = out2.text();
  EXPECT_EQ(lines2,
            "[DEBUG] SESSION CLOSE sid=0a1b2c3d\n"
            "[DEBUG] SESSION OPEN sid=02000000 ipv4=10.123.0.2 ipv6=fd7a:5665:786c:6f72::9 "
            "mtu=1280\n"
            "[DEBUG] SESSION OPEN sid=0a1b2c3d ipv4=10.123.0.5 ipv6=fd7a:5665:786c:6f72::5 "
            "mtu=1280\n");
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(fresh.ok());
  // The comparison is sound because first still holds the old session, so its memory cannot have
  // been reused for the new one.
  EXPECT_NE(*fresh, *first);
  // One session, less one removed, plus two opened. Removing an unknown identifier returns early
  // and leaves the count alone.
  EXPECT_EQ(stats.activeSessions.load(), 2);
  // The removed session is closed: its pulls no longer wait.
  auto r = runFor(io, (*first)->pull(kNoAck, 0, 0, 100, 10s), 2s);
  // The pull was allowed to wait 10 s but runFor is given 2 s, so a result here means that the
  // close ended the wait.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error().is(ErrKind::ClosedConnection));
}

TEST_F(Registry, ReopenKeepsSequenceNumbersAndQueue) {
  auto s = *mgr->addOrGet(sidOf(1), ip(kV4), ip(kV6), 1280);
  auto pkt = ipv4Packet(ip(kV4), ip("198.18.0.2"), 60);
  ASSERT_TRUE(s->push(0, 0, 60, pkt).ok());
  auto again = mgr->addOrGet(sidOf(1), ip(kV4), ip(kV6), 1280);
  ASSERT_TRUE(again.ok());
  // A repeat of a finished packet is answered with its full length instead of an error, even
  // through the reopened handle.
  EXPECT_EQ((*again)->push(0, 0, 60, pkt).value(), 60);  // still the completed packet 0
  EXPECT_EQ((*again)->push(2, 0, 60, pkt).error().message(), "upload sequence 2 expected 1");
  // No wait is needed: in mock-echo mode the first push has already queued the packet for return.
  auto echoed = runFor(io, (*again)->pull(kNoAck, 0, 0, 100, 0ms));
  ASSERT_TRUE(echoed && echoed->ok());
  EXPECT_EQ((*echoed)->piece, pkt);
}

// The sweep runs on the io_context, which runs on its own thread here.
struct Sweep : ::testing::Test {
  void start(Duration timeout, Duration period) {
    mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                         .maxChunk = 65535,
                                         .maxPackets = 16,
                                         .pollWait = 100ms,
                                         .timeout = timeout,
                                         .debug = &stats,
                                         .sweepPeriod = period});
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    mgr.reset();  // detaches the sweep, which then ends
    if (runner.joinable()) runner.join();
  }
  // When the session left the registry, waiting at most `limit`.
  std::optional<Clock::time_point> removedAt(const protocol::VPNSessionID& sid,
                                             Duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!mgr->get(sid)) return Clock::now();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // The count drops after the session has left the registry and been closed, so a test
  // that saw either must wait a moment for it.
  bool activeSessionsReach(int64_t n, Duration limit) {
    const auto end = Clock::now() + limit;
    while (stats.activeSessions.load() != n) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  asio::io_context io;
  debugStats stats;
  std::unique_ptr<vpnManager> mgr;
  std::thread runner;
};

TEST_F(Sweep, IdleSessionGoesBetweenTimeoutAndTimeoutPlusPeriod) {
  const auto timeout = 150ms, period = 40ms;
  start(timeout, period);
  auto idle = *mgr->addOrGet(sidOf(1), ip(kV4), ip(kV6), 1280);
  const auto opened = Clock::now();
  auto busy = *mgr->addOrGet(sidOf(2), ip("10.123.0.3"), ip("fd7a:5665:786c:6f72::3"), 1280);

  // A pull waiting on the idle session returns when the sweep removes it.
  auto waiting = std::async(std::launch::async, [&] {
    asio::io_context own;
    return runFor(own, idle->pull(kNoAck, 0, 0, 100, 10s), 5s);
  });
  // Keep the busy one active with pushes while the idle one expires. Pull touches too, so
  // the waiting pull's one touch happened at its start, right after opening.
  auto pkt = ipv4Packet(ip("10.123.0.3"), ip("198.18.0.2"), 60);
  std::optional<Clock::time_point> gone;
  for (uint32_t seq = 0; seq < 200 && !gone; ++seq) {
    ASSERT_TRUE(busy->push(seq, 0, 60, pkt).ok());
    gone = removedAt(sidOf(1), 10ms);
  }
  ASSERT_TRUE(gone.has_value());
  EXPECT_GE(*gone - opened, timeout);
  EXPECT_LE(*gone - opened, timeout + period + 100ms);  // scheduling slack
  EXPECT_NE(mgr->get(sidOf(2)), nullptr);

  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error().is(ErrKind::ClosedConnection));
  EXPECT_TRUE(activeSessionsReach(1, 2s)) << stats.activeSessions.load();
  EXPECT_EQ(stats.sessionsOpened.load(), 2u);
  // Counted by the sweep just after the removal that the gauge shows.
  for (int i = 0; i < 2000 && stats.sessionsExpired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stats.sessionsExpired.load(), 1u);
}

TEST_F(Sweep, ClosedSessionIsRemovedAtTheNextSweep) {
  start(300s, 30ms);
  auto s = *mgr->addOrGet(sidOf(1), ip(kV4), ip(kV6), 1280);
  s->close();
  EXPECT_TRUE(removedAt(sidOf(1), 2s).has_value());
  EXPECT_TRUE(activeSessionsReach(0, 2s)) << stats.activeSessions.load();
  EXPECT_EQ(stats.sessionsExpired.load(), 0u) << "closed, not timed out";
}

}  // namespace
}  // namespace vx::server

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// Each client address may hold at most maxSessionsPerAddress sessions; an OPEN of one it
// holds is still answered, a removal makes room, and an OPEN with no address is not counted.
TEST(RegistryLimits, SessionsPerAddress) {
  asio::io_context io;
  debugStats stats;
  auto mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                            .debug = &stats,
                                            .maxSessionsPerAddress = 2});
  const IPAddr a = ip("192.0.2.7"), b = ip("2001:db8::7");
  auto open = [&](uint8_t n, const IPAddr* owner) {
    const std::string v4 = "10.123.0." + std::to_string(n);
    const std::string v6 = "fd7a:5665:786c:6f72::" + std::to_string(n);
    return mgr->addOrGet(sidOf(n), ip(v4.c_str()), ip(v6.c_str()), 1280, owner);
  };
  ASSERT_TRUE(open(2, &a).ok());
  ASSERT_TRUE(open(3, &a).ok());
  auto refused = open(4, &a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many sessions from this address");
  EXPECT_TRUE(open(3, &a).ok()) << "an OPEN of a session the address holds";
  EXPECT_TRUE(open(4, &b).ok()) << "another address has its own share";
  EXPECT_TRUE(open(5, nullptr).ok()) << "not counted";
  EXPECT_TRUE(mgr->remove(sidOf(2)));
  EXPECT_FALSE(mgr->remove(sidOf(2)));
  EXPECT_TRUE(open(6, &a).ok()) << "room after a removal";
  EXPECT_FALSE(open(7, &a).ok());
  EXPECT_EQ(stats.activeSessions.load(), 4);
}

// The caps of new sessions by the address that asks, its network and the whole server: an
// IPv6 address counts by its /64 and its network by its /48, an IPv4 one by itself and its
// /24. Each refusal names its limit and is counted; an address of another network, or an
// OPEN of a session held already, is not held up.
TEST(RegistryLimits, SessionsPerAddressPrefixAndServer) {
  struct Case {
    const char* name;
    VPNManagerOptions caps;
    std::vector<const char*> owners;  // one new session each, in order
    const char* refusedOwner;         // the next one, refused
    Limit hit;
    const char* otherOwner;           // still served after the refusal (null: none is)
  };
  const std::vector<Case> cases = {
      {"IPv6 addresses of one /64 are one address", {.maxSessionsPerAddress = 2},
       {"2001:db8:0:1::1", "2001:db8:0:1::ffff"}, "2001:db8:0:1:8000::9",
       Limit::sessionsPerAddress, "2001:db8:0:2::1"},
      {"an IPv4 /24", {.maxSessionsPerAddress = 2, .maxSessionsPerPrefix = 3},
       {"192.0.2.1", "192.0.2.2", "192.0.2.2"}, "192.0.2.200", Limit::sessionsPerPrefix,
       "192.0.3.1"},
      {"an IPv6 /48", {.maxSessionsPerPrefix = 2},
       {"2001:db8:5:1::1", "2001:db8:5:ffff::1"}, "2001:db8:5:7::7", Limit::sessionsPerPrefix,
       "2001:db8:6::1"},
      {"the server", {.maxSessions = 3}, {"192.0.2.1", "198.51.100.1", "2001:db8::1"},
       "203.0.113.1", Limit::sessions, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    debugStats stats;
    VPNManagerOptions o = c.caps;
    o.sink = newEchoSink(false);
    o.debug = &stats;
    auto mgr = vpnManager::newVPNManager(io, o);
    uint8_t n = 2;
    auto open = [&](uint8_t k, const char* owner) {
      const IPAddr a = ip(owner);
      const std::string v4 = "10.123.0." + std::to_string(k);
      const std::string v6 = "fd7a:5665:786c:6f72::" + std::to_string(k);
      return mgr->addOrGet(sidOf(k), ip(v4.c_str()), ip(v6.c_str()), 1280, &a);
    };
    for (const char* owner : c.owners) ASSERT_TRUE(open(n++, owner).ok()) << owner;
    auto refused = open(n, c.refusedOwner);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), limitRefusal(c.hit));
    EXPECT_EQ(stats.limits.of(c.hit), 1u);
    EXPECT_TRUE(open(2, c.owners[0]).ok()) << "an OPEN of a session already held";
    if (c.otherOwner != nullptr) {
      EXPECT_TRUE(open(n, c.otherOwner).ok()) << c.otherOwner;
    }
    // A removal makes room under every key it was counted under.
    EXPECT_TRUE(mgr->remove(sidOf(2)));
    EXPECT_TRUE(open(n + 1, c.refusedOwner).ok()) << "room after a removal";
  }
  // The texts tell the limits apart; the per-address one is the one clients know.
  EXPECT_EQ(limitRefusal(Limit::sessionsPerAddress), "too many sessions from this address");
  EXPECT_NE(limitRefusal(Limit::sessionsPerPrefix), limitRefusal(Limit::sessionsPerAddress));
  EXPECT_NE(limitRefusal(Limit::sessions), limitRefusal(Limit::sessionsPerPrefix));
}

// The download budget is shared by all sessions: a packet that does not fit is dropped and
// counted, an acknowledgement and the end of a session give room back.
TEST(RegistryLimits, QueuedBytesAcrossSessions) {
  asio::io_context io;
  debugStats stats;
  auto mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                            .maxPackets = 100,
                                            .debug = &stats,
                                            .maxQueuedBytes = 250});
  auto s1 = mgr->addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
  auto s2 = mgr->addOrGet(sidOf(2), ip("10.123.0.3"), ip("fd7a:5665:786c:6f72::3"), 1280);
  ASSERT_TRUE(s1.ok() && s2.ok());
  const std::vector<uint8_t> p(100, 0x45);
  EXPECT_TRUE((*s1)->enqueue(p));
  EXPECT_TRUE((*s2)->enqueue(p));
  EXPECT_FALSE((*s1)->enqueue(p)) << "250 bytes hold two packets of 100";
  EXPECT_FALSE((*s2)->enqueue(p));
  EXPECT_TRUE((*s2)->enqueue(std::vector<uint8_t>(50, 0x45))) << "what fits still goes in";
  EXPECT_EQ(stats.dropped.load(), 2u);
  // Session 1 acknowledges its packet 0 (asking for 1, not waiting).
  auto r = runFor(io, (*s1)->pull(0, 1, 0, 100, 0ms));
  ASSERT_TRUE(r && r->ok() && (*r)->empty);
  EXPECT_TRUE((*s2)->enqueue(p));
  EXPECT_FALSE((*s1)->enqueue(p));
  // Session 2 goes with 250 bytes queued: all of them are free again.
  const auto sid2 = (*s2)->sid;
  s2 = Error::make("dropped");
  mgr->remove(sid2);
  EXPECT_TRUE((*s1)->enqueue(p));
  EXPECT_TRUE((*s1)->enqueue(p));
  EXPECT_EQ(stats.dropped.load(), 3u);
}

// The budget's fair shares: past its fixed share a session grows only while it holds no
// more than what is left; with the budget full, a session within its fixed share gets room
// from the newest unserved packets of the session holding most, and never from one that
// has been served them.
TEST(RegistryLimits, QueuedBytesFairShares) {
  asio::io_context io;
  debugStats stats;
  constexpr int64_t kBudget = 10000, kFixed = 1000;
  auto budget = std::make_shared<DownloadBudget>(kBudget, kFixed);
  auto sessionOf = [&](uint8_t n) {
    return vpnSession::newVPNSession({.sid = sidOf(n), .ipv4 = ip("10.123.0.9"),
                                      .ipv6 = ip("fd7a:5665:786c:6f72::9"), .maxChunk = 1000,
                                      .maxPackets = 1000, .debug = &stats, .budget = budget});
  };
  auto hog = sessionOf(1);
  const std::vector<uint8_t> p(500, 0x45);
  // Alone, the hog stops at half: 10 packets hold 5,000 with 5,000 left; an eleventh would
  // hold 5,500 of 4,500 left.
  int taken = 0;
  while (taken < 100 && hog->enqueue(p)) ++taken;
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(hog->queuedBytes(), 5000);
  EXPECT_EQ(stats.limits.of(Limit::queuedShare), 1u);
  // The hog has been served packet 0 (a piece of it), nothing after it.
  auto r = runFor(io, hog->pull(protocol::kNoAck, 0, 0, 100, 0ms));
  ASSERT_TRUE(r && r->ok() && !(*r)->empty);
  // Five sessions take their fixed shares (always theirs while there is room): full.
  std::vector<std::shared_ptr<vpnSession>> others;
  for (uint8_t n = 2; n < 7; ++n) {
    others.push_back(sessionOf(n));
    ASSERT_TRUE(others.back()->enqueue(p));
    ASSERT_TRUE(others.back()->enqueue(p));
  }
  EXPECT_EQ(budget->left(), 0);
  // One more session within its fixed share: room is made from the hog's newest packet.
  auto late = sessionOf(7);
  EXPECT_TRUE(late->enqueue(p)) << "within its fixed share, the budget full";
  EXPECT_EQ(hog->queuedBytes(), 4500) << "the hog's newest packet withdrawn";
  EXPECT_EQ(stats.limits.of(Limit::queuedWithdrawn), 1u);
  // Beyond its fixed share nobody gets room that way.
  EXPECT_FALSE(others[0]->enqueue(p)) << "over its fixed share, the budget full";
  EXPECT_EQ(hog->queuedBytes(), 4500);
  // The withdrawn number is the hog's next one again: its series has no gap.
  EXPECT_TRUE(hog->withdrawUnserved(100000) > 0);
  EXPECT_EQ(hog->queuedBytes(), 500) << "only the packet it was served stays";
  const int64_t leftNow = budget->left();
  ASSERT_TRUE(hog->enqueue(std::vector<uint8_t>(77, 0x45)));
  auto next = runFor(io, hog->pull(0, 1, 0, 100, 0ms));
  ASSERT_TRUE(next && next->ok());
  EXPECT_EQ((*next)->total, 77) << "the next packet took number 1";
  EXPECT_EQ(budget->left(), leftNow - 77 + 500) << "the acknowledged packet 0 gave its bytes back";
}

// The budget's accounting while sessions queue, fetch, withdraw from one another, come and
// go on several threads at once: every byte is either free or held by a session, and a
// session that has gone holds none. (The ThreadSanitizer build runs this too.)
TEST(RegistryLimits, FairSharesHoldTheirAccountsAcrossThreads) {
  asio::io_context io;
  debugStats stats;
  constexpr int64_t kBudget = 64 * 1024, kFixed = 8 * 1024;
  auto budget = std::make_shared<DownloadBudget>(kBudget, kFixed);
  auto sessionOf = [&](uint8_t n) {
    return vpnSession::newVPNSession({.sid = sidOf(n), .ipv4 = ip("10.123.0.9"),
                                      .ipv6 = ip("fd7a:5665:786c:6f72::9"), .maxChunk = 2000,
                                      .maxPackets = 4096, .debug = &stats, .budget = budget});
  };
  auto hog = sessionOf(1), reader = sessionOf(2);
  // The hog takes its half before the threads start, so that however they are scheduled the
  // sessions that come later find less free than their fixed shares want.
  const std::vector<uint8_t> hogPacket(1000, 0x45);
  for (int i = 0; i < 100 && hog->enqueue(hogPacket); ++i) {
  }
  ASSERT_GE(hog->queuedBytes(), kBudget / 2 - 1000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The hog queues and never fetches; the reader queues within its share and fetches.
  threads.emplace_back([&] {
    for (int i = 0; i < 20000 && !stop; ++i) (void)hog->enqueue(hogPacket);
  });
  threads.emplace_back([&] {
    const std::vector<uint8_t> p(700, 0x45);
    uint32_t next = 0;
    for (int i = 0; i < 20000 && !stop; ++i) {
      if (!reader->enqueue(p)) continue;
      auto got = reader->pullNow(next == 0 ? protocol::kNoAck : next - 1, next, 0, 2000);
      if (got && got->ok()) ++next;
    }
  });
  // Sessions that come, fill their fixed share (withdrawing from the hog once the budget
  // is full: eight of them want more than the hog leaves) and go, eight alive at a time.
  threads.emplace_back([&] {
    const std::vector<uint8_t> p(900, 0x45);
    std::vector<std::shared_ptr<vpnSession>> ring(8);
    for (int i = 0; i < 4000 && !stop; ++i) {
      auto& s = ring[size_t(i) % ring.size()];
      s = sessionOf(uint8_t(10 + i % 100));
      for (int k = 0; k < 8; ++k) (void)s->enqueue(p);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget->left() + hog->queuedBytes() + reader->queuedBytes(), kBudget)
      << "bytes lost or counted twice";
  EXPECT_LE(hog->queuedBytes(), kBudget / 2 + 1000);
  const int64_t held = hog->queuedBytes() + reader->queuedBytes();
  hog.reset();
  reader.reset();
  EXPECT_EQ(budget->left(), kBudget) << "held " << held << " before the sessions went";
  EXPECT_GT(stats.limits.of(Limit::queuedWithdrawn), 0u) << "no session within its share needed room";
}

// A session's connections joining and leaving on several threads, beyond the cap: the
// oldest is evicted each time, on its own executor, and the session never counts more than
// its cap; a member's unread bytes go with it.
TEST(RegistryLimits, SessionConnectionsStayWithinTheirCap) {
  constexpr int64_t kCap = 2;  // below the threads that join at once
  SessionConns conns(kCap, 1 << 20, nullptr);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> evicted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto m = std::make_shared<SessionConns::Member>();
        m->ex = io.get_executor();
        m->evict = [&evicted, keep = std::weak_ptr<SessionConns::Member>(m)] { ++evicted; };
        conns.join(*m);
        conns.addCharge(*m, 100);
        EXPECT_LE(conns.size(), size_t(kCap));
        conns.setCharge(*m, 10);
        conns.leave(*m);
      }
    });
  }
  for (auto& t : threads) t.join();
  work.reset();
  runner.join();
  EXPECT_EQ(conns.size(), 0u);
  EXPECT_EQ(conns.unread(), 0) << "a member's charge stayed behind";
  std::printf("%d of 2,000 joins evicted an older member\n", evicted.load());
}

// The operator's line of each way a session ends, the per-client counts beside the
// registry's, and a session that another client's credential may not take.
TEST(RegistryLines, EachEndSaysWhy) {
  asio::io_context io;
  debugStats stats;
  OperatorLog oplog;
  stats.oplog = &oplog;
  auto mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                            .timeout = 1ms,
                                            .debug = &stats,
                                            .maxQueuedBytes = 100});
  auto alice = std::make_shared<ClientRecord>("alice");
  auto bob = std::make_shared<ClientRecord>("bob");
  auto carol = std::make_shared<ClientRecord>("carol");
  auto open = [&](uint8_t n, const std::shared_ptr<ClientRecord>& who, bool bulk = false) {
    const std::string v4 = "10.123.0." + std::to_string(n);
    const std::string v6 = "fd7a:5665:786c:6f72::" + std::to_string(n);
    return mgr->addOrGet(sidOf(n), ip(v4.c_str()), ip(v6.c_str()), 1280, nullptr,
                         SessionOrigin{who, "192.0.2.7:4000", true, bulk});
  };
  testsupport::StdoutCapture out;
  auto s2 = open(2, alice);
  auto s3 = open(3, alice, true);
  auto s4 = open(4, bob);
  auto s5 = open(5, carol);
  auto taken = open(2, bob);
  const std::string takenError = taken.ok() ? "" : taken.error().message();
  const bool queued = s2.ok() && (*s2)->enqueue(std::vector<uint8_t>(60, 0x45));
  const bool overBudget = s3.ok() && (*s3)->enqueue(std::vector<uint8_t>(60, 0x45));
  const int64_t aliceSessions = alice->sessions.load();
  mgr->remove(sidOf(2));
  mgr->remove(sidOf(4), SessionEnd::credentialRemoved);
  carol->revoke(true);  // her name stayed in the file with a new secret
  mgr->remove(sidOf(5), SessionEnd::credentialRemoved);
  std::this_thread::sleep_for(5ms);
  mgr->sweepOnce();
  const std::string text = out.text();

  ASSERT_TRUE(s2.ok() && s3.ok() && s4.ok() && s5.ok());
  EXPECT_EQ(takenError, "session belongs to another client");
  EXPECT_TRUE(queued);
  EXPECT_FALSE(overBudget);
  EXPECT_EQ(aliceSessions, 2);
  EXPECT_EQ(alice->sessions.load(), 0);
  EXPECT_EQ(alice->opened.load(), 2u);
  EXPECT_EQ(alice->traffic.downBytes.load(), 60u);
  EXPECT_EQ(bob->sessions.load(), 0);
  const std::string who2 = "name=alice peer=192.0.2.7:4000 sid=" + protocol::shortSessionTag(sidOf(2)) +
                           " ipv4=10.123.0.2 ipv6=fd7a:5665:786c:6f72::2";
  const std::string who3 = "name=alice peer=192.0.2.7:4000 sid=" + protocol::shortSessionTag(sidOf(3)) +
                           " ipv4=10.123.0.3 ipv6=fd7a:5665:786c:6f72::3";
  const std::string who4 = "name=bob peer=192.0.2.7:4000 sid=" + protocol::shortSessionTag(sidOf(4)) +
                           " ipv4=10.123.0.4 ipv6=fd7a:5665:786c:6f72::4";
  const std::string who5 = "name=carol peer=192.0.2.7:4000 sid=" + protocol::shortSessionTag(sidOf(5)) +
                           " ipv4=10.123.0.5 ipv6=fd7a:5665:786c:6f72::5";
  const std::regex want(
      "\\[INFO\\] session opened: " + who2 + " mode=base tls=yes\n"
      "\\[INFO\\] session opened: " + who3 + " mode=bulk tls=yes\n"
      "\\[INFO\\] session opened: " + who4 + " mode=base tls=yes\n"
      "\\[INFO\\] session opened: " + who5 + " mode=base tls=yes\n"
      "\\[INFO\\] limit hit: vpn-buffered-bytes: the download queues of all sessions are full; "
      "a return packet for session " + protocol::shortSessionTag(sidOf(3)) + " \\(name=alice\\) was dropped\n"
      "\\[INFO\\] session closed by the client: " + who2 +
      " up_bytes=0 up_packets=0 down_bytes=60 down_packets=1 duration=\\d+m?s\n"
      "\\[INFO\\] session ended, its credential was removed from the tokens file: " + who4 +
      " up_bytes=0 up_packets=0 down_bytes=0 down_packets=0 duration=\\d+m?s\n"
      "\\[INFO\\] session ended, its client was given a new secret in the tokens file: " + who5 +
      " up_bytes=0 up_packets=0 down_bytes=0 down_packets=0 duration=\\d+m?s\n"
      "\\[INFO\\] session expired after 1ms idle: " + who3 +
      " up_bytes=0 up_packets=0 down_bytes=0 down_packets=0 duration=\\d+m?s\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
}  // namespace vx::server
