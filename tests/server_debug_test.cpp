// The server program's diagnostic lines as a client's requests cause them: session lines,
// packet lines, the STATS line, and read failures reported (or not) for peers.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

const IPv4Bytes kPublicV4{192, 0, 2, 1};

// Rebuilds the sid= tag of the log lines from the first four bytes of the session ID. Leading
// zeros are kept, so 0a 1b 2c 3d gives "0a1b2c3d": eight digits, which with the terminator fill
// buf exactly.
std::string tagOf(const SessionID& sid) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", sid[0], sid[1], sid[2], sid[3]);
  return buf;
}

// A session with one 100-byte packet echoed back to it.
void echoOnePacket(VpnTestClient& c, const SessionID& sid) {
  auto o = c.call(1, openMsg(sid, kTestToken));
  // A failed ASSERT_ leaves this helper only: the calling test runs on with the failure recorded.
  ASSERT_TRUE(o && openedLimit(*o));
  auto a = c.call(2, pushMsg(sid, 0, 0, 100, ipv4Packet(kClientV4, kPublicV4, 100)));
  ASSERT_TRUE(a && ackOf(*a));
  auto d = c.call(3, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  ASSERT_TRUE(d && dataOf(*d));
}

TEST(DebugLines, SessionOpenAndClose) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug"});
  ASSERT_TRUE(s);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  const SessionID sid = newSessionID();
  auto o = c->call(1, openMsg(sid, kTestToken, kClientV4, kClientV6, 1400));
  ASSERT_TRUE(o && openedLimit(*o));
  EXPECT_TRUE(s.proc->waitForStdoutLine("[DEBUG] SESSION OPEN sid=" + tagOf(sid) +
                                            " ipv4=10.123.0.2 ipv6=fd7a:5665:786c:6f72::2 mtu=1400",
                                        3s))
      << s.proc->stdoutText();
  auto closed = c->call(2, closeMsg(sid));
  ASSERT_TRUE(closed && isClosedReply(*closed));
  EXPECT_TRUE(s.proc->waitForStdoutLine("[DEBUG] SESSION CLOSE sid=" + tagOf(sid), 3s));
  EXPECT_EQ(s.proc->stdoutText().find(kTestToken), std::string::npos);
}

TEST(DebugLines, PacketLinesAloneWithoutDebug) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug-packets"});
  ASSERT_TRUE(s);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  const SessionID sid = newSessionID();
  echoOnePacket(*c, sid);
  const std::string t = tagOf(sid);
  EXPECT_TRUE(s.proc->waitForStdoutLine("[PACKET] UP sid=" + t + " seq=0 bytes=100", 3s));
  EXPECT_TRUE(s.proc->waitForStdoutLine("[PACKET] QUEUE sid=" + t + " seq=0 bytes=100", 3s));
  EXPECT_TRUE(s.proc->waitForStdoutLine(
      "[PACKET] DOWN sid=" + t + " seq=0 offset=0 bytes=100 total=100", 3s));
  EXPECT_EQ(s.proc->stdoutText().find("[DEBUG]"), std::string::npos) << s.proc->stdoutText();
}

TEST(DebugLines, StatsLineCountsWhatHappened) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                 "--debug-stats-interval=100ms"});
  ASSERT_TRUE(s);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  echoOnePacket(*c, newSessionID());
  const size_t from = s.proc->stdoutText().size();
  auto line = waitForStdoutAfter(*s.proc, from, "[DEBUG] STATS ", 3s);
  ASSERT_TRUE(line);
  const std::regex format(
      R"(\[DEBUG\] STATS uptime=\d+s conns=1 sessions=1 up_packets=1 down_packets=1 )"
      R"(up_bytes=100 down_bytes=100 dropped=0 errors=0)");
  EXPECT_TRUE(std::regex_match(*line, format)) << *line;
}

TEST(DebugLines, ZeroStatsIntervalStartsNoReporter) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                 "--debug-stats-interval=0"});
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.proc->stdoutText().find("STATS"), std::string::npos);
}

TEST(DebugLines, ReadFailuresAreReportedButNotACleanClose) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--debug", "--debug-stats-interval=100ms"});
  ASSERT_TRUE(s);

  // A clean close between frames.
  auto clean = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(clean);
  auto r = clean->call(1, Bytes{});
  ASSERT_TRUE(r);
  clean->close();
  // A STATS line with no connection left shows that its service has ended.
  std::optional<std::string> idle;
  for (int i = 0; i < 50 && !idle; ++i) {
    const size_t from = s.proc->stdoutText().size();
    auto line = waitForStdoutAfter(*s.proc, from, "[DEBUG] STATS ", 2s);
    if (line && line->find(" conns=0 ") != std::string::npos) idle = line;
  }
  ASSERT_TRUE(idle) << s.proc->stdoutText();
  EXPECT_NE(idle->find(" errors=0"), std::string::npos) << *idle;
  EXPECT_EQ(s.proc->stdoutText().find("[ERROR]"), std::string::npos) << s.proc->stdoutText();

  // Closing inside a frame header is reported, with the peer's address.
  struct Peer {
    std::string host, shown;
  };
  std::vector<Peer> peers{{"127.0.0.1", "127.0.0.1"}};
  if (ipv6LoopbackAvailable()) peers.push_back({"::1", "[::1]"});
  for (const Peer& p : peers) {
    auto cut = VpnTestClient::connect(p.host, s.port);
    ASSERT_TRUE(cut);
    const std::string expected =
        "[ERROR] peer=" + p.shown + ":" + std::to_string(cut->localPort()) + " read: unexpected EOF";
    ASSERT_TRUE(cut->sendRaw(Bytes{0x55, 0x50, 0, 0, 0}));
    cut->close();
    EXPECT_TRUE(s.proc->waitForStdoutLine(expected, 3s)) << s.proc->stdoutText();
  }
  auto stats = waitForStdoutAfter(*s.proc, s.proc->stdoutText().size(),
                                  " errors=" + std::to_string(peers.size()), 3s);
  EXPECT_TRUE(stats) << s.proc->stdoutText();
}

}  // namespace
}  // namespace vx::testing
