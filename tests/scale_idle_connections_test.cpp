// The server (--mock-echo) with many idle connections: 15,000 of them must not stop it
// from serving a real client's session; beyond --max-connections a connection is closed
// at once while the served ones go on; an idle connection is closed 30 s after it was
// accepted or last answered.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proc_info.h"
#include "tests/support/process.h"
#include "tests/support/tun_traffic.h"
#include "tests/support/vpn_test_client.h"


namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


long statField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + name.size() + 2));
}

// Waits for a STATS line whose conns satisfies `ok`; the last line seen, good or not.
template <class Pred>
std::pair<bool, std::string> statsUntil(Subprocess& server, Pred ok, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  std::string last;
  while (Clock::now() < until) {
    auto line = waitForStdoutAfter(server, server.stdoutText().size(), "[DEBUG] STATS ", 2s);
    if (!line) continue;
    last = *line;
    if (ok(statField(last, "conns"))) return {true, last};
  }
  return {false, last};
}

std::vector<Bytes> somePackets(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    const size_t size = rng() % 20 == 0 ? 20 + rng() % 65516 : 20 + rng() % 1480;
    out.push_back(tunPacket(size, static_cast<uint32_t>(i), i % 2 == 1));
  }
  return out;
}

// True when the server has closed the connection (or sent anything): it is readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(IdleConnections, FifteenThousandDoNotStopTheServerServing) {
  constexpr int kIdle = 15000;
  const long limit = raiseDescriptorLimit();
  if (limit < kIdle + 100) {
    GTEST_SKIP() << "needs about " << kIdle + 100 << " descriptors in the test process; the hard "
                 << "limit allows " << limit;
  }
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                      "--debug-stats-interval=250ms"});
  ASSERT_TRUE(server);
  TunSocketPair tun;
  auto client = startClient(server.port, tun, {});
  ASSERT_TRUE(client && client->waitForStdoutLine("VPN READY", 10s));
  ASSERT_EQ(exchange(tun.peer, somePackets(200, 1), 20s).problem, "");
  const long rssBefore = rssKiB(server.proc->pid()).value_or(-1);

  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<VpnTestClient>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto c = VpnTestClient::connect("127.0.0.1", server.port);
    ASSERT_TRUE(c) << "connection " << i << " failed";
    idle.push_back(std::move(c));
  }
  const auto opened = Clock::now();
  auto [all, line] = statsUntil(*server.proc, [](long n) { return n >= kIdle; }, 15s);
  ASSERT_TRUE(all) << "the server does not hold them all: " << line;
  const auto accepted = Clock::now();
  const long rssWith = rssKiB(server.proc->pid()).value_or(-1);

  // The session goes on: packets of every size, echoed in order, while they are all open.
  const std::vector<Bytes> packets = somePackets(3000, 2);
  const auto t1 = Clock::now();
  const Traffic t = exchange(tun.peer, packets, 20s);
  const auto moved = Clock::now();
  EXPECT_EQ(t.problem, "");
  // And a new session is served at once, through a fresh connection.
  auto fresh = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(fresh);
  const auto t2 = Clock::now();
  const SessionID sid = newSessionID();
  auto o = fresh->call(1, openMsg(sid, kTestToken, {10, 123, 0, 7}, {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 7}));
  ASSERT_TRUE(o && openedLimit(*o));
  const auto answered = Clock::now();
  EXPECT_LT(answered - t2, 1s);

  // None of the idle ones was closed meanwhile: they are younger than 30 s.
  ASSERT_LT(Clock::now() - t0, 29s) << "too slow to tell early closes from idle closes";
  int closedEarly = 0;
  for (auto& c : idle) closedEarly += readable(c->fd()) ? 1 : 0;
  EXPECT_EQ(closedEarly, 0);
  EXPECT_FALSE(client->wait(0ms)) << client->stderrText();

  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%d idle connections opened in %lld ms, all served %lld ms later; server RSS %ld KiB "
              "before, %ld KiB with them (%.2f KiB each); %zu packets echoed in %lld ms meanwhile; "
              "OPEN on a fresh connection answered in %lld ms\n",
              kIdle, ms(opened - t0), ms(accepted - opened), rssBefore, rssWith,
              double(rssWith - rssBefore) / kIdle, t.received, ms(moved - t1), ms(answered - t2));
  // A connection costs the server its socket and one small coroutine, not a thread: tens of
  // megabytes for twenty thousand, so 15,000 stay under 8 KiB each. Under the sanitizers
  // every allocation carries red zones, so there the figure says nothing about the server.
#ifndef VX_SANITIZED_BUILD
  EXPECT_LT(rssWith - rssBefore, 8L * kIdle);
#endif

  idle.clear();
  fresh.reset();
  auto [back, after] = statsUntil(*server.proc, [](long n) { return n <= 3; }, 15s);
  EXPECT_TRUE(back) << "connections not given back: " << after;
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
}

TEST(IdleConnections, BeyondTheLimitTheyAreClosedAtOnceAndTheServedGoOn) {
  constexpr int kLimit = 100, kExtra = 60;
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                      "--debug-stats-interval=100ms",
                                      "--max-connections=" + std::to_string(kLimit)});
  ASSERT_TRUE(server);
  // The client holds its three lanes for good: a lane that reconnected while the server is
  // full would be refused.
  TunSocketPair tun;
  auto client = startClient(server.port, tun, {"--chunk-reconnect-every=0"});
  ASSERT_TRUE(client && client->waitForStdoutLine("VPN READY", 10s));
  ASSERT_EQ(exchange(tun.peer, somePackets(100, 3), 20s).problem, "");
  const int lanes = establishedConnectionsTo(client->pid(), server.port);
  ASSERT_EQ(lanes, 3);

  // The other connections do VPN work too: each names a live session (a PUSH from the
  // future, refused), so none of them is one that a newcomer may take the place of. Two
  // sessions, so that neither has more connections than a session may.
  std::vector<std::unique_ptr<VpnTestClient>> served;
  auto control = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(control);
  const SessionID sids[2] = {newSessionID(), newSessionID()};
  for (uint8_t k = 0; k < 2; ++k) {
    auto o = control->call(k, openMsg(sids[k], kTestToken, {10, 123, 1, k},
                                      {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0,
                                       0, 0, 1, k}));
    ASSERT_TRUE(o && openedLimit(*o));
  }
  served.push_back(std::move(control));
  const Bytes early = ipv4Packet({10, 123, 1, 0}, {192, 0, 2, 1}, 20);
  for (int i = lanes + 1; i < kLimit; ++i) {
    auto c = VpnTestClient::connect("127.0.0.1", server.port);
    ASSERT_TRUE(c);
    auto r = c->call(static_cast<uint32_t>(i), pushMsg(sids[i % 2], 5, 0, 20, early));
    ASSERT_TRUE(r && r->isError()) << "connection " << i << " below the limit is not served";
    served.push_back(std::move(c));
  }
  auto [full, line] = statsUntil(*server.proc, [](long n) { return n == kLimit; }, 5s);
  ASSERT_TRUE(full) << line;

  // Traffic of the session while the extra connections come and are shed.
  Traffic t;
  std::thread traffic([&] { t = exchange(tun.peer, somePackets(1500, 4), 30s); });
  Clock::duration slowest{};
  int shed = 0;
  for (int i = 0; i < kExtra; ++i) {
    const auto t0 = Clock::now();
    auto c = VpnTestClient::connect("127.0.0.1", server.port);
    ASSERT_TRUE(c) << "the listener still accepts";
    if (i % 2 == 0) {
      // Nothing sent: the close arrives as a plain end of stream.
      pollfd p{c->fd(), POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 3000) == 1 && ::recv(c->fd(), &byte, 1, 0) == 0) ++shed;
    } else {
      // With a request on its way the kernel may turn the close into a reset.
      c->sendRequest(1, Bytes{});
      if (c->closedByPeer(3s)) ++shed;
    }
    slowest = std::max(slowest, Clock::now() - t0);
  }
  traffic.join();
  EXPECT_EQ(shed, kExtra) << "connections beyond the limit were answered, left open, or reset "
                             "before anything was sent";
  EXPECT_LT(slowest, 500ms);
  EXPECT_EQ(t.problem, "") << client->stderrText();
  EXPECT_FALSE(client->wait(0ms)) << client->stderrText();
  for (size_t i = 0; i < served.size(); ++i) {
    auto r = served[i]->call(static_cast<uint32_t>(1000 + i), Bytes{});
    EXPECT_TRUE(r && r->isError() && r->requestID == 1000 + i) << "served connection " << i;
  }
  auto [still, after] = statsUntil(*server.proc, [](long n) { return n == kLimit; }, 5s);
  EXPECT_TRUE(still) << "refused connections were counted: " << after;
  std::printf("%d connections beyond a limit of %d closed, the slowest after %lld ms; %zu packets "
              "of the session echoed meanwhile\n",
              shed, kLimit,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              t.received);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
}

TEST(IdleConnections, ClosedThirtySecondsAfterTheirLastReply) {
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug"});
  ASSERT_TRUE(server);
  struct Watched {
    std::unique_ptr<VpnTestClient> c;
    Clock::time_point from;  // accepted (connected) or last answered
    const char* kind;
    std::optional<Clock::duration> closedAfter;
  };
  std::vector<Watched> w;
  w.reserve(600);  // the references below stay valid
  // Times are taken before the step that starts the server's 30 s: the accept comes after
  // the connect began, the deadline is set after the reply to a request sent later.
  auto add = [&](const char* kind) -> Watched& {
    const auto before = Clock::now();
    auto c = VpnTestClient::connect("127.0.0.1", server.port);
    EXPECT_TRUE(c);
    w.push_back({std::move(c), before, kind, std::nullopt});
    return w.back();
  };
  Watched& silent = add("never sent anything");
  const uint16_t silentPort = silent.c->localPort();
  Watched& partial = add("stopped inside a header");
  partial.c->sendRaw(Bytes{0x55, 0x50, 0, 0});
  for (int i = 0; i < 3; ++i) {
    Watched& answered = add("idle after a reply");
    for (uint32_t id = 1; id <= 3; ++id) {
      answered.from = Clock::now();
      ASSERT_TRUE(answered.c->call(id, Bytes{}));
    }
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < 500; ++i) add("one of many idle");

  const auto until = Clock::now() + 35s;
  size_t open = w.size();
  while (open > 0 && Clock::now() < until) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < w.size(); ++i) {
      if (!w[i].closedAfter) {
        fds.push_back({w[i].c->fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    const auto now = Clock::now();
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Watched& x = w[which[k]];
      EXPECT_TRUE(x.c->closedByPeer(100ms)) << x.kind << ": data instead of a close";
      x.closedAfter = now - x.from;
      --open;
    }
  }
  Clock::duration first = Clock::duration::max(), last{};
  for (const Watched& x : w) {
    ASSERT_TRUE(x.closedAfter) << x.kind << ": still open after 35 s";
    EXPECT_GE(*x.closedAfter, 30s) << x.kind;
    EXPECT_LE(*x.closedAfter, 31500ms) << x.kind;
    first = std::min(first, *x.closedAfter);
    last = std::max(last, *x.closedAfter);
  }
  std::printf("%zu idle connections closed between %lld and %lld ms after their accept or last reply\n",
              w.size(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(last).count()));
  // The server reports each as a read that timed out.
  EXPECT_TRUE(server.proc->waitForStdoutLine(
      "[ERROR] peer=127.0.0.1:" + std::to_string(silentPort) + " read: i/o timeout", 2s))
      << server.proc->stdoutText().substr(0, 2000);
}

}  // namespace
}  // namespace vx::testing
