// The server with a log reader that stops reading: its standard output is a pipe that
// fills up. Serving goes on at the usual pace; the lines that found no room are dropped and
// reported where they are missing, and a clean stop still writes every line it took.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IPv4Bytes kPublicV4{192, 0, 2, 1};

std::string tagOf(const SessionID& sid) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", sid[0], sid[1], sid[2], sid[3]);
  return buf;
}

// One round of OPEN, PUSH, PULL and CLOSE on a new session (five log lines with
// --debug-packets); the slowest answer of the four, or nullopt when one failed.
std::optional<Clock::duration> sessionRound(VpnTestClient& c, uint32_t& rid, const SessionID& sid) {
  Clock::duration slowest{};
  auto timed = [&](const Bytes& msg) -> std::optional<Response> {
    const auto t0 = Clock::now();
    auto r = c.call(rid++, msg, 5s);
    slowest = std::max(slowest, Clock::now() - t0);
    return r;
  };
  auto o = timed(openMsg(sid, kTestToken));
  if (!o || !openedLimit(*o)) return std::nullopt;
  auto a = timed(pushMsg(sid, 0, 0, 200, ipv4Packet(kClientV4, kPublicV4, 200)));
  if (!a || !ackOf(*a)) return std::nullopt;
  auto d = timed(pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  if (!d || !dataOf(*d)) return std::nullopt;
  auto cl = timed(closeMsg(sid));
  if (!cl || !isClosedReply(*cl)) return std::nullopt;
  return slowest;
}

TEST(StuckStdout, ServingGoesOnAndTheGapIsReported) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                 "--debug-packets", "--debug-stats-interval=0"});
  ASSERT_TRUE(s);
  s.proc->pauseStdout(true);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  // 6000 rounds write some 1.6 MB of lines: the pipe (64 kB) and the server's queue (1 MiB)
  // fill long before the end. Before lines were queued, the server stopped answering once
  // the pipe was full.
  uint32_t rid = 1;
  Clock::duration slowest{};
  const auto t0 = Clock::now();
  for (int i = 0; i < 6000; ++i) {
    auto round = sessionRound(*c, rid, newSessionID());
    ASSERT_TRUE(round) << "round " << i << " failed";
    slowest = std::max(slowest, *round);
  }
  // The usual time on loopback is well below a millisecond; a stalled server takes seconds.
  std::printf("6000 rounds in %lld ms, slowest answer %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
  EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";

  // The reader comes back: the gap shows without waiting for another line, and lines flow
  // again after it.
  s.proc->pauseStdout(false);
  ASSERT_TRUE(s.proc->waitForStdoutLine("[DEBUG] LOG DROPPED lines=", 10s)) << "no notice";
  const SessionID later = newSessionID();
  ASSERT_TRUE(sessionRound(*c, rid, later));
  EXPECT_TRUE(s.proc->waitForStdoutLine("[DEBUG] SESSION CLOSE sid=" + tagOf(later), 10s));
  s.proc->signal(SIGTERM);
  ASSERT_EQ(s.proc->wait(10s), 0);

  // Every line is whole, and the lines dropped plus those written make up all of them.
  const std::string out = s.proc->stdoutText();
  uint64_t dropped = 0, sessionLines = 0, packetLines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "a cut line at the end";
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    if (line.rfind("[DEBUG] LOG DROPPED lines=", 0) == 0) {
      dropped += std::stoull(line.substr(26));
    } else if (line.rfind("[DEBUG] SESSION ", 0) == 0) {
      ++sessionLines;
    } else if (line.rfind("[PACKET] ", 0) == 0) {
      ++packetLines;
    } else {
      EXPECT_TRUE(line.rfind("VexlorTCP VPN server listening", 0) == 0 ||
                  line.rfind("mode=mock-echo", 0) == 0 || line.rfind("chunk_max=", 0) == 0 ||
                  line == "Stopping VexlorTCP VPN server...")
          << line;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped + sessionLines + packetLines, 6001u * 5);
}

TEST(StuckStdout, ACleanStopWritesEveryLineItTook) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                 "--debug-packets", "--debug-stats-interval=0"});
  ASSERT_TRUE(s);
  s.proc->pauseStdout(true);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  // Some 270 kB of lines: more than the pipe holds, less than the queue does.
  uint32_t rid = 1;
  std::vector<SessionID> sids;
  for (int i = 0; i < 1000; ++i) {
    sids.push_back(newSessionID());
    ASSERT_TRUE(sessionRound(*c, rid, sids.back()));
  }
  s.proc->signal(SIGTERM);
  // The stop waits for the queue while the reader is away for a moment (well within the
  // server's 2 s stall bound), then ends with every line written.
  std::this_thread::sleep_for(300ms);
  s.proc->pauseStdout(false);
  ASSERT_EQ(s.proc->wait(10s), 0);
  const std::string out = s.proc->stdoutText();
  EXPECT_EQ(out.find("LOG DROPPED"), std::string::npos);
  for (const SessionID& sid : sids) {
    ASSERT_NE(out.find("[DEBUG] SESSION CLOSE sid=" + tagOf(sid) + "\n"), std::string::npos)
        << tagOf(sid);
  }
  const size_t stop = out.find("Stopping VexlorTCP VPN server...\n");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_EQ(stop + 33, out.size()) << "the stopping line comes last";
}

}  // namespace
}  // namespace vx::testing
