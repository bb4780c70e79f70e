// The real server as one of several behind a load balancer, in mock-echo mode on loopback:
// the client address that a PROXY header names is the one the server logs and counts by,
// a header from anyone else is refused and counted, and a stop with --drain-for lets the
// connections already served go on (the health check answering 503, no newcomer taken)
// until none is left, its time is over, or a second signal comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/metrics_scrape.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IPv4Bytes kPublicV4{192, 0, 2, 1};

struct FleetServer {
  RunningServer s;
  uint16_t metricsPort = 0;
};

FleetServer startFleetServer(std::vector<std::string> extra) {
  FleetServer f;
  f.metricsPort = freeTcpPort();
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                   "--metrics-listen=127.0.0.1:" + std::to_string(f.metricsPort)};
  args.insert(args.end(), extra.begin(), extra.end());
  f.s = startServer(args);
  return f;
}

// A binary PROXY header for a TCP client at 198.51.100.20:port.
Bytes proxyV2(uint16_t port) {
  Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0, 12,
             198,  51,   100,  20,   127,  0,    0,    1};
  h.push_back(static_cast<uint8_t>(port >> 8));
  h.push_back(static_cast<uint8_t>(port));
  h.insert(h.end(), {0, 53});
  return h;
}

// A raw connection from a chosen loopback source address; -1 when that failed.
int connectFrom(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer ends the connection (end of stream or reset) within the time without
// having sent a byte.
bool endsWithoutAnswer(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t b = 0;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ServerBehindABalancer, TheClientTheHeaderNamesIsTheOneLoggedAndCounted) {
  FleetServer f = startFleetServer({"--proxy-protocol", "--proxy-from=127.0.0.1"});
  ASSERT_TRUE(f.s);
  ASSERT_TRUE(f.s.proc->waitForStdoutLine("proxy_protocol=on from=127.0.0.1/32", 1s));

  // From the balancer (127.0.0.1): the header, then a session's requests as usual.
  auto c = VpnTestClient::connect("127.0.0.1", f.s.port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendRaw(proxyV2(40123)));
  const SessionID sid = newSessionID();
  auto opened = c->call(1, openMsg(sid, kTestToken));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(openedLimit(*opened)) << opened->errorText();
  auto ack = c->call(2, pushMsg(sid, 0, 0, 100, ipv4Packet(kClientV4, kPublicV4, 100)));
  ASSERT_TRUE(ack && ackOf(*ack));
  auto line = f.s.proc->waitForStdoutLine("[DEBUG] peer=198.51.100.20:40123 via 127.0.0.1:", 2s);
  ASSERT_TRUE(line) << f.s.proc->stdoutText();
  EXPECT_NE(line->find("(PROXY v2)"), std::string::npos) << *line;
  // The session list names the client, not the balancer.
  auto list = httpExchange(f.metricsPort, "GET /sessions HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("\"peer\":\"198.51.100.20:40123\""), std::string::npos) << *list;

  // From anyone else: a header is refused without a word, a base client served as ever.
  const int foreign = connectFrom("127.0.0.3", f.s.port);
  ASSERT_GE(foreign, 0);
  const Bytes h = proxyV2(1);
  ASSERT_EQ(::send(foreign, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
  EXPECT_TRUE(endsWithoutAnswer(foreign, 3s));
  ::close(foreign);
  ASSERT_TRUE(f.s.proc->waitForStdoutLine(
      "peer=127.0.0.3:", 2s));  // "closed: a PROXY header from a source not in --proxy-from"

  auto m = scrape(f.metricsPort);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["vexlortcp_proxy_headers_total"], 1u);
  EXPECT_EQ((*m)["vexlortcp_proxy_refused_total{reason=\"untrusted\"}"], 1u);
  EXPECT_EQ((*m)["vexlortcp_proxy_refused_total{reason=\"missing\"}"], 0u);
  EXPECT_EQ((*m)["vexlortcp_sessions"], 1u);
}

TEST(ServerBehindABalancer, WithoutTheFlagNothingIsReadAheadOfTheFrames) {
  // A header sent to a server without the flag is junk to it, as it always was.
  FleetServer f = startFleetServer({});
  ASSERT_TRUE(f.s);
  auto c = VpnTestClient::connect("127.0.0.1", f.s.port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendRaw(proxyV2(1)));
  EXPECT_TRUE(c->closedByPeer(3s));
  ASSERT_TRUE(f.s.proc->waitForStdoutLine("read: bad request magic", 2s));
  auto m = scrape(f.metricsPort);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count("vexlortcp_proxy_headers_total"), 0u);
}

// A session open on the server and a connection carrying it.
struct ServedClient {
  std::unique_ptr<VpnTestClient> conn;
  SessionID sid{};
  uint32_t rid = 1;
  bool echoes() {
    auto ack = conn->call(rid++, pushMsg(sid, seq, 0, 60, ipv4Packet(kClientV4, kPublicV4, 60)));
    if (!ack || !ackOf(*ack)) return false;
    auto data = conn->call(rid++, pullMsg(sid, seq - 1, seq, 0, 1500));
    ++seq;
    return data && dataOf(*data).has_value();
  }
  uint32_t seq = 0;
};

ServedClient serveOne(uint16_t port) {
  ServedClient c;
  c.conn = VpnTestClient::connect("127.0.0.1", port);
  if (!c.conn) return c;
  c.sid = newSessionID();
  auto opened = c.conn->call(c.rid++, openMsg(c.sid, kTestToken));
  if (!opened || !openedLimit(*opened)) c.conn.reset();
  return c;
}

std::optional<std::string> healthStatus(uint16_t metricsPort) {
  auto r = httpExchange(metricsPort, "GET /healthz HTTP/1.1\r\nHost: lb\r\n\r\n");
  if (!r) return std::nullopt;
  return r->substr(0, r->find("\r\n"));
}

TEST(ServerDrain, ServesWhatItHasUntilNothingIsLeft) {
  FleetServer f = startFleetServer({"--drain-for=20s"});
  ASSERT_TRUE(f.s);
  ServedClient c = serveOne(f.s.port);
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(c.echoes());
  EXPECT_EQ(healthStatus(f.metricsPort), "HTTP/1.1 200 OK");

  f.s.proc->signal(SIGTERM);
  ASSERT_TRUE(f.s.proc->waitForStdoutLine("Draining for up to 20s: connections=1 sessions=1", 2s))
      << f.s.proc->stdoutText();
  // The balancer is told at once; the connection it already has goes on being served; a
  // newcomer is not taken.
  EXPECT_EQ(healthStatus(f.metricsPort), "HTTP/1.1 503 Service Unavailable");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.echoes()) << i;
  EXPECT_FALSE(VpnTestClient::connect("127.0.0.1", f.s.port, 1s));
  EXPECT_FALSE(f.s.proc->wait(200ms)) << "still draining";

  // The last connection goes: the server ends, well before the drain's time.
  const auto t0 = Clock::now();
  c.conn->close();
  const std::optional<int> status = f.s.proc->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_NE(f.s.proc->stdoutText().find("Drain ended, nothing left to serve: connections=0"),
            std::string::npos)
      << f.s.proc->stdoutText();
}

TEST(ServerDrain, EndsWhenItsTimeIsOverOrOnASecondSignal) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second signal" : "time over");
    FleetServer f = startFleetServer({second ? "--drain-for=60s" : "--drain-for=1s"});
    ASSERT_TRUE(f.s);
    ServedClient c = serveOne(f.s.port);
    ASSERT_TRUE(c.conn);
    const auto t0 = Clock::now();
    f.s.proc->signal(SIGTERM);
    ASSERT_TRUE(f.s.proc->waitForStdoutLine("Draining for up to", 2s));
    if (second) {
      ASSERT_TRUE(c.echoes());
      f.s.proc->signal(SIGTERM);
    }
    const std::optional<int> status = f.s.proc->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const auto took = Clock::now() - t0;
    if (second) {
      EXPECT_LT(took, 3s);
      EXPECT_NE(f.s.proc->stdoutText().find("Drain ended, cut short by a second signal"),
                std::string::npos);
    } else {
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 4s);
      EXPECT_NE(f.s.proc->stdoutText().find("Drain ended, its time is over: connections=1"),
                std::string::npos);
    }
  }
}

TEST(ServerDrain, WithoutTheFlagTheStopIsImmediate) {
  FleetServer f = startFleetServer({});
  ASSERT_TRUE(f.s);
  ServedClient c = serveOne(f.s.port);
  ASSERT_TRUE(c.conn);
  const auto t0 = Clock::now();
  f.s.proc->signal(SIGTERM);
  const std::optional<int> status = f.s.proc->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(f.s.proc->stdoutText().find("Drain"), std::string::npos);
}

}  // namespace
}  // namespace vx::testing
