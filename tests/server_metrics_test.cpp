// The metrics endpoint of the real server in mock-echo mode: its counters follow the
// traffic a test makes, its health check answers, and requests that are malformed,
// oversized, slow or merely idle neither stop the endpoint for long nor disturb the VPN
// side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/metrics_scrape.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IPv4Bytes kPublicV4{192, 0, 2, 1};

struct MetricsServer {
  RunningServer s;
  uint16_t metricsPort = 0;
};

MetricsServer startWithMetrics() {
  MetricsServer m;
  m.metricsPort = freeTcpPort();
  m.s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                     "--metrics-listen=127.0.0.1:" + std::to_string(m.metricsPort)});
  return m;
}

TEST(ServerMetrics, CountersFollowTheTraffic) {
  MetricsServer m = startWithMetrics();
  ASSERT_TRUE(m.s);
  EXPECT_TRUE(m.s.proc->waitForStdoutLine(
      "metrics on http://127.0.0.1:" + std::to_string(m.metricsPort) + "/metrics", 2s));
  auto before = scrape(m.metricsPort);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->count("vexlortcp_tls_handshakes_total"), 0u) << "no TLS metric without TLS";
  EXPECT_EQ((*before)["vexlortcp_sessions"], 0u);
  EXPECT_EQ((*before)["vexlortcp_build_info{version=\"" VEXLOR_TEST_VERSION "\"}"], 1u);

  auto c = VpnTestClient::connect("127.0.0.1", m.s.port);
  ASSERT_TRUE(c);
  const SessionID sid = newSessionID();
  auto bad = c->call(1, openMsg(sid, "not-the-token"));
  ASSERT_TRUE(bad && bad->isError());
  auto o = c->call(2, openMsg(sid, kTestToken));
  ASSERT_TRUE(o && openedLimit(*o));
  auto a = c->call(3, pushMsg(sid, 0, 0, 100, ipv4Packet(kClientV4, kPublicV4, 100)));
  ASSERT_TRUE(a && ackOf(*a));
  auto d = c->call(4, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  ASSERT_TRUE(d && dataOf(*d));
  // Refused packets, one of each kind; a refusal leaves the upload sequence where it is.
  Bytes malformed(30, 0);
  malformed[0] = 0x50;  // IP version 5
  const Bytes refusals[] = {
      ipv4Packet({10, 123, 0, 9}, kPublicV4, 60),  // not the session's source
      ipv4Packet(kClientV4, {10, 0, 0, 1}, 60),    // a private destination
      malformed,
  };
  uint32_t rid = 5;
  for (const Bytes& p : refusals) {
    auto r = c->call(rid++, pushMsg(sid, 1, 0, static_cast<uint16_t>(p.size()), p));
    ASSERT_TRUE(r && r->isError());
  }

  auto mid = scrape(m.metricsPort);
  ASSERT_TRUE(mid);
  const std::map<std::string, uint64_t> want = {
      {"vexlortcp_sessions", 1},
      {"vexlortcp_connections", 1},
      {"vexlortcp_sessions_opened_total", 1},
      {"vexlortcp_auth_failures_total", 1},
      {"vexlortcp_up_packets_total", 1},
      {"vexlortcp_up_bytes_total", 100},
      {"vexlortcp_down_packets_total", 1},
      {"vexlortcp_down_bytes_total", 100},
      {"vexlortcp_dropped_packets_total", 0},
      {"vexlortcp_refused_packets_total{reason=\"source\"}", 1},
      {"vexlortcp_refused_packets_total{reason=\"destination\"}", 1},
      {"vexlortcp_refused_packets_total{reason=\"malformed\"}", 1},
      {"vexlortcp_sessions_expired_total", 0},
      {"vexlortcp_accept_errors_total", 0},
  };
  for (const auto& [name, value] : want) EXPECT_EQ((*mid)[name], value) << name;

  auto closed = c->call(rid++, closeMsg(sid));
  ASSERT_TRUE(closed && isClosedReply(*closed));
  c->close();
  // The connection's count drops when its service has cleaned up, a moment after the close.
  std::optional<std::map<std::string, uint64_t>> after;
  for (int i = 0; i < 100; ++i) {
    after = scrape(m.metricsPort);
    ASSERT_TRUE(after);
    if ((*after)["vexlortcp_connections"] == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ((*after)["vexlortcp_sessions"], 0u);
  EXPECT_EQ((*after)["vexlortcp_connections"], 0u);
  EXPECT_EQ((*after)["vexlortcp_sessions_opened_total"], 1u);
}

TEST(ServerMetrics, HealthCheckAnswersWhileTheServerServes) {
  MetricsServer m = startWithMetrics();
  ASSERT_TRUE(m.s);
  auto r = httpExchange(m.metricsPort, "GET /healthz HTTP/1.1\r\nHost: lb\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 3\r\nConnection: close\r\n\r\nok\n");
  // A balancer's check from an address of its own, as often as it likes, one at a time.
  for (int i = 0; i < 20; ++i) {
    auto h = httpExchange(m.metricsPort, "HEAD /healthz HTTP/1.0\r\n\r\n", 5s, "127.0.0.3");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *h;
    EXPECT_EQ(h->substr(h->size() - 4), "\r\n\r\n") << "HEAD has no body";
  }
}

// A VPN client going round OPEN, PUSH, PULL, CLOSE on its own thread while the endpoint is
// abused; the slowest answer it got, and whether every round worked.
class VpnRounds {
 public:
  explicit VpnRounds(uint16_t port) : thread_([this, port] { run(port); }) {}
  ~VpnRounds() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int rounds() const { return rounds_; }
  Clock::duration slowest() const { return slowest_; }

 private:
  void run(uint16_t port) {
    auto c = VpnTestClient::connect("127.0.0.1", port);
    if (!c) {
      ok_ = false;
      return;
    }
    uint32_t rid = 1;
    // Bounded: at most 20000 rounds or 30 s, whichever comes first.
    const auto until = Clock::now() + 30s;
    while (!stop_ && rounds_ < 20000 && Clock::now() < until) {
      const SessionID sid = newSessionID();
      const Bytes msgs[] = {openMsg(sid, kTestToken),
                            pushMsg(sid, 0, 0, 200, ipv4Packet(kClientV4, kPublicV4, 200)),
                            pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500), closeMsg(sid)};
      for (const Bytes& msg : msgs) {
        const auto t0 = Clock::now();
        auto r = c->call(rid++, msg, 5s);
        slowest_ = std::max(slowest_, Clock::now() - t0);
        if (!r || r->isError()) {
          ok_ = false;
          return;
        }
      }
      ++rounds_;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::atomic<bool> stop_{false};
  bool ok_ = true;
  int rounds_ = 0;
  Clock::duration slowest_{};
  std::thread thread_;
};

TEST(ServerMetrics, AbuseOfTheEndpointLeavesTheVpnAlone) {
  MetricsServer m = startWithMetrics();
  ASSERT_TRUE(m.s);
  VpnRounds vpn(m.s.port);

  // Malformed and oversized requests get their error at once.
  auto garbage = httpExchange(m.metricsPort, "HELLO THERE\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *garbage;
  auto huge = httpExchange(m.metricsPort,
                           "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(64 * 1024, 'a'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
      << huge->substr(0, 80);

  // A slow client from an address of its own: a byte every 300 ms never completes its
  // request; the request's deadline ends it with 408 after some 5 s.
  const int slow = connectLoopback(m.metricsPort, "127.0.0.2");
  ASSERT_GE(slow, 0);
  const auto slowStart = Clock::now();
  std::thread trickle([slow] {
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: slow\r\n";
    for (size_t i = 0; i < req.size(); ++i) {
      if (::send(slow, req.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(300ms);
    }
  });

  // 200 idle connections at once from one address: each newcomer takes the place of an
  // older one, so all but the last two are closed at once, and those two at their
  // deadline for a first byte, after a second.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectLoopback(m.metricsPort);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  const auto idleOpened = Clock::now();
  int closedAtOnce = 0;
  for (size_t i = 0; i + 2 < idle.size(); ++i) {
    pollfd p{idle[i], POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) ++closedAtOnce;
  }
  EXPECT_EQ(closedAtOnce, 198) << "the bound per source does not hold";
  for (size_t i = idle.size() - 2; i < idle.size(); ++i) {
    auto r = readToEnd(idle[i], 3s);
    ASSERT_TRUE(r) << "the last idle connection was not closed";
    EXPECT_EQ(r->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << *r;
  }
  const auto idleTook = Clock::now() - idleOpened;
  EXPECT_GE(idleTook, 900ms);
  EXPECT_LT(idleTook, 2500ms) << "an idle connection outlived its first-byte deadline";

  auto slowReply = readToEnd(slow, 10s);
  const auto slowTook = Clock::now() - slowStart;
  trickle.join();
  ::close(slow);
  ASSERT_TRUE(slowReply);
  EXPECT_EQ(slowReply->rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << *slowReply;
  EXPECT_GE(slowTook, 4s);

  for (int fd : idle) ::close(fd);
  vpn.stop();
  auto again = scrape(m.metricsPort);
  ASSERT_TRUE(again);

  EXPECT_TRUE(vpn.ok());
  EXPECT_GT(vpn.rounds(), 100);
  std::printf("%d VPN rounds beside the abuse, slowest answer %lld us\n", vpn.rounds(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(vpn.slowest()).count()));
  // The usual answer on loopback takes well under a millisecond; a stalled server seconds.
  EXPECT_LT(vpn.slowest(), 1s);
  // The VPN counters saw every round and nothing of the endpoint's own traffic.
  EXPECT_EQ((*again)["vexlortcp_sessions_opened_total"], static_cast<uint64_t>(vpn.rounds()));
  EXPECT_EQ((*again)["vexlortcp_sessions"], 0u);
  EXPECT_EQ((*again)["vexlortcp_accept_errors_total"], 0u);
}

TEST(ServerMetrics, AnAddressThatDoesNotParseIsAConfigurationError) {
  for (const char* bad : {"--metrics-listen=localhost", "--metrics-listen=127.0.0.1:99999",
                          "--metrics-listen=[::1]"}) {
    auto p = Subprocess::start({serverBinary(), "--mock-echo", kTestTokenArg, bad});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(5s), 2) << bad;
    EXPECT_NE(p->stderrText().find("--metrics-listen "), std::string::npos) << p->stderrText();
    EXPECT_EQ(p->stdoutText(), "");
  }
}

TEST(ServerMetrics, WithoutTheFlagTheBannerIsUnchanged) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
  ASSERT_TRUE(s);
  s.proc->signal(SIGTERM);
  ASSERT_EQ(s.proc->wait(5s), 0);
  EXPECT_EQ(s.proc->stdoutText(),
            "VexlorTCP VPN server listening on 127.0.0.1:" + std::to_string(s.port) +
                "\nmode=mock-echo (no Internet forwarding)\n"
                "chunk_max=65535 poll_wait=100ms buffered_packets=2048\n"
                "Stopping VexlorTCP VPN server...\n");
}

}  // namespace
}  // namespace vx::testing
