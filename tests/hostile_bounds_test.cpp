// The real server (--mock-echo) against clients that try to take what it keeps for all:
// memory for payloads that are announced and never sent, every connection slot, the
// wake-ups of one session's long polls, the download queues, and the expiry sweep's time
// on an io thread. Each case measures its figure, prints it and checks it against its
// bound.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hostile_util.h"
#include "tests/support/proc_info.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNonVPN = "this binary accepts VexlorTCP VPN packet commands only";
const IPv4Bytes kPublicV4{192, 0, 2, 1};

long statField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + name.size() + 2));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::unique_ptr<VpnTestClient> connectTo(uint16_t port) {
  return VpnTestClient::connect("127.0.0.1", port);
}

// Opens session `sid` with the addresses of client k on c; true on OPENED.
bool openSession(VpnTestClient& c, const SessionID& sid, uint32_t k, uint32_t id = 1) {
  auto r = c.call(id, openMsg(sid, kTestToken, v4Of(k), v6Of(k)));
  return r && openedLimit(*r);
}

// ---- 1. Memory for payloads announced and not sent ----

// Every connection announces a payload and sends only part of it. Payloads that cannot be
// a message of their kind (over the largest base message, or with no command byte first)
// must cost no buffer at all; one of a legitimate size may cost what has arrived, and the
// whole lot stays under the server's budget for buffered requests. Completing a payload
// still gets the reply the message deserves.
TEST(HostileBounds, AnnouncedButUnsentPayloadsCostLittleMemoryPerConnection) {
  raiseDescriptorLimit();
  struct Case {
    const char* name;
    uint8_t first;     // the payload's first byte
    uint32_t length;   // announced
    size_t sent;       // payload bytes actually sent
    std::string reply; // once the rest follows
  };
  const std::vector<Case> cases = {
      {"PUSH announced at the frame limit, 1 MiB + 1 sent", 0x31, 2097152, (1u << 20) + 1,
       "bad VPN PUSH fragment bounds"},
      {"no command byte, 1 MiB + 1 sent", 0x77, 2097152, (1u << 20) + 1, kNonVPN},
      {"PULL announced at 1 MiB, 200 KiB sent", 0x32, 1u << 20, 200 * 1024, "bad VPN PULL"},
      {"OPEN one byte over the largest, 64 KiB sent", 0x30, 65577, 65536, "bad VPN OPEN length"},
      {"PUSH of the largest base size, 100 bytes sent", 0x31, 65560, 100,
       "bad VPN PUSH fragment bounds"},
  };
  constexpr int kConns = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own per case: memory freed by one case stays with the allocator and
    // would hide the next.
    ::setenv("MALLOC_ARENA_MAX", "1", 1);
    RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
    ::unsetenv("MALLOC_ARENA_MAX");
    ASSERT_TRUE(server);
    const pid_t spid = server.proc->pid();
    // A connection that has been served once, so the baseline holds a thread's buffers.
    {
      auto warm = connectTo(server.port);
      ASSERT_TRUE(warm);
      auto r = warm->call(1, Bytes{});
      ASSERT_TRUE(r && r->isError());
    }
    const long before = settledRss(spid);
    std::vector<std::unique_ptr<VpnTestClient>> conns;
    Bytes part = requestHeader(7, c.length);
    Bytes body(c.sent, 0x11);
    body[0] = c.first ^ kScramble;
    part.insert(part.end(), body.begin(), body.end());
    for (int i = 0; i < kConns; ++i) {
      auto k = connectTo(server.port);
      ASSERT_TRUE(k);
      ASSERT_TRUE(k->sendRaw(part)) << "connection " << i;
      conns.push_back(std::move(k));
    }
    const long held = settledRss(spid);
    const double perConn = double(held - before) / kConns;
    std::printf("%s: server RSS %ld -> %ld KiB, %.1f KiB per connection\n", c.name, before, held,
                perConn);
#ifndef VX_SANITIZED_BUILD
    EXPECT_LT(perConn, 128.0) << "KiB per connection";
#endif
    // The rest of the payload: the reply the message gets, and the connection goes on.
    for (int i = 0; i < 5; ++i) {
      VpnTestClient& k = *conns[static_cast<size_t>(i)];
      ASSERT_TRUE(k.sendRaw(Bytes(c.length - c.sent, 0x11)));
      auto r = k.readResponse(10s);
      ASSERT_TRUE(r) << "no reply once the payload was complete";
      EXPECT_EQ(r->requestID, 7u);
      EXPECT_TRUE(r->isError());
      EXPECT_EQ(r->errorText(), c.reply);
      auto again = k.call(8, Bytes{});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->errorText(), kNonVPN);
    }
    EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
  }
}

// ---- 2. Connection slots ----

// Holders of every slot that never make a valid VPN request: half send an empty request
// now and then (each gets the non-VPN error reply, which keeps the connection alive), half
// trickle a header a byte at a time. A real client must still be served on all three of
// its lanes, and keeps being served while the holders come back for the slots.
TEST(HostileBounds, RealClientServedWhileSlowHostileConnectionsFillEverySlot) {
  constexpr int kSlots = 20;
  RunningServer server =
      startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                   "--max-connections=" + std::to_string(kSlots), "--evict-idle-after=1s"});
  ASSERT_TRUE(server);

  // A holder sends empty requests (each answered with the non-VPN error reply) whole, or
  // a byte at a time.
  struct Holder {
    std::unique_ptr<VpnTestClient> c;
    bool trickles = false;
    size_t at = 0;  // bytes of the current request sent
  };
  const Bytes emptyRequest = requestHeader(1, 0);
  std::mutex mu;
  std::vector<Holder> holders;
  // One step of a holder: false once the server has closed its connection.
  auto step = [&](Holder& h) {
    pollfd p{h.c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      auto r = h.c->readResponse(100ms);
      if (!r) return false;
    }
    const size_t n = h.trickles ? 1 : emptyRequest.size() - h.at;
    if (!h.c->sendRaw(std::span<const uint8_t>(emptyRequest).subspan(h.at, n))) return false;
    h.at = (h.at + n) % emptyRequest.size();
    return true;
  };
  auto addHolder = [&](int i) {
    Holder h{connectTo(server.port), i % 2 == 1, 0};
    if (!h.c) return false;
    if (!h.trickles) {
      auto r = h.c->call(1, Bytes{}, 2s);
      if (!r) return false;  // no slot
    } else if (!step(h)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mu);
    holders.push_back(std::move(h));
    return true;
  };
  for (int i = 0; i < kSlots; ++i) ASSERT_TRUE(addHolder(i)) << "holder " << i;
  // The server is full: a plain newcomer is refused as before.
  {
    auto c = connectTo(server.port);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->closedByPeer(3s)) << "a newcomer got a slot while the holders were fresh";
  }
  // The holders keep at it; every one that loses its slot comes back.
  std::atomic<bool> stop{false};
  std::atomic<int> evicted{0};
  std::thread keeper([&] {
    int next = kSlots;
    while (!stop) {
      std::vector<Holder> mine;
      {
        std::lock_guard<std::mutex> lock(mu);
        mine.swap(holders);
      }
      std::vector<Holder> kept;
      for (auto& h : mine) {
        if (step(h)) {
          kept.push_back(std::move(h));
        } else {
          ++evicted;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& h : kept) holders.push_back(std::move(h));
      }
      while (!stop && [&] {
        std::lock_guard<std::mutex> lock(mu);
        return holders.size() < size_t(kSlots);
      }()) {
        if (!addHolder(next++)) break;
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every holder is older than the eviction age now

  const SessionID sid = newSessionID();
  const Bytes pkt = ipv4Packet(v4Of(0), kPublicV4, 120);
  int served = 0;
  double slowest = 0;
  std::vector<std::unique_ptr<VpnTestClient>> lanes;
  for (int lane = 0; lane < 3; ++lane) {
    const auto t0 = Clock::now();
    auto c = connectTo(server.port);
    ASSERT_TRUE(c);
    std::optional<Response> r;
    if (lane == 0) r = c->call(1, openMsg(sid, kTestToken, v4Of(0), v6Of(0)), 3s);
    if (lane == 1) r = c->call(2, pushMsg(sid, 0, 0, 120, pkt), 3s);
    if (lane == 2) r = c->call(3, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500), 3s);
    const bool ok = r && ((lane == 0 && openedLimit(*r)) || (lane == 1 && ackOf(*r)) ||
                          (lane == 2 && dataOf(*r) && dataOf(*r)->piece == pkt));
    if (ok) ++served;
    slowest = std::max(slowest, msSince(t0));
    lanes.push_back(std::move(c));
  }
  // The lanes that made valid requests keep their slots while the holders churn.
  std::this_thread::sleep_for(2500ms);
  int servedLater = 0;
  for (int lane = 0; lane < 3; ++lane) {
    auto r = lanes[size_t(lane)]->call(10 + lane, pullMsg(sid, 0, 1, 0, 1500), 3s);
    if (r && isEmptyReply(*r)) ++servedLater;
  }
  stop = true;
  keeper.join();
  std::printf("real client lanes served: %d of 3 (slowest %.1f ms), still served later: %d of 3; "
              "holders that lost their slot: %d\n",
              served, slowest, servedLater, evicted.load());
  EXPECT_EQ(served, 3);
  EXPECT_EQ(servedLater, 3);
  EXPECT_GE(evicted.load(), 3) << "the real lanes took slots of holders";
}

// ---- 3. Wake-ups of one session's long polls ----

struct LatencyFigures {
  double p50 = -1, p99 = -1;
};

// Session B's packets come back through its waiting PULL while session A has `waiting`
// PULLs waiting on packets that never come and receives about 1,000 packets a second.
LatencyFigures pullLatencyBeside(uint16_t port, int waiting, int rounds) {
  LatencyFigures out;
  auto ctl = connectTo(port);
  if (!ctl) return out;
  const SessionID a = newSessionID(), b = newSessionID();
  const uint32_t ka = 100 + static_cast<uint32_t>(waiting % 1000), kb = 3000 + ka;
  if (!openSession(*ctl, a, ka) || !openSession(*ctl, b, kb, 2)) return out;

  // A's waiters, re-sent after every EMPTY.
  std::vector<std::unique_ptr<VpnTestClient>> waiters;
  for (int i = 0; i < waiting; ++i) {
    auto c = connectTo(port);
    if (!c || !c->sendRequest(1, pullMsg(a, 0xFFFFFFFF, 0x7FFFFFFF, 0, 1500))) return out;
    waiters.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread rewait([&] {
    std::vector<pollfd> fds;
    for (auto& c : waiters) fds.push_back({c->fd(), POLLIN, 0});
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (waiters[i]->readResponse(1s)) {
          waiters[i]->sendRequest(1, pullMsg(a, 0xFFFFFFFF, 0x7FFFFFFF, 0, 1500));
        } else {
          fds[i].fd = -1;
        }
      }
    }
  });
  // A's traffic: about 1,000 packets a second, echoed into A's queue.
  std::thread pusher([&] {
    auto up = connectTo(port);
    if (!up) return;
    const Bytes pkt = ipv4Packet(v4Of(ka), kPublicV4, 100);
    auto next = Clock::now();
    for (uint32_t seq = 0; !stop; ++seq) {
      if (!up->call(seq, pushMsg(a, seq, 0, 100, pkt))) return;
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(300ms);  // the waiters are all in place

  auto up = connectTo(port);
  auto down = connectTo(port);
  std::vector<double> ms;
  if (up && down) {
    const Bytes pkt = ipv4Packet(v4Of(kb), kPublicV4, 200);
    for (int i = 0; i < rounds; ++i) {
      const auto seq = static_cast<uint32_t>(i);
      if (!down->sendRequest(seq, pullMsg(b, seq == 0 ? 0xFFFFFFFF : seq - 1, seq, 0, 1500))) break;
      std::this_thread::sleep_for(2ms);  // the PULL is waiting now
      const auto t0 = Clock::now();
      if (!up->sendRequest(seq, pushMsg(b, seq, 0, 200, pkt))) break;
      auto d = down->readResponse(5s);
      const double took = msSince(t0);
      if (!d || !dataOf(*d)) break;
      if (!up->readResponse(5s)) break;
      ms.push_back(took);
    }
  }
  stop = true;
  pusher.join();
  rewait.join();
  if (ms.size() != size_t(rounds)) return out;
  out.p50 = percentile(ms, 0.5);
  out.p99 = percentile(ms, 0.99);
  return out;
}

TEST(HostileBounds, AnotherSessionsPullLatencyWithAThousandPullsWaitingOnABusySession) {
  raiseDescriptorLimit();
  // The 1,000 waiters all work for session A: without lifting the cap on a session's
  // connections, all but 64 would be closed and the wake-ups measured among 64.
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--poll-wait=5s", "--vpn-buffered-packets=65536",
                                      "--max-connections-per-session=0"});
  ASSERT_TRUE(server);
  const LatencyFigures one = pullLatencyBeside(server.port, 1, 400);
  const LatencyFigures many = pullLatencyBeside(server.port, 1000, 400);
  std::printf("session B PULL latency p50/p99: %.3f/%.3f ms with 1 PULL waiting on busy session "
              "A, %.3f/%.3f ms with 1,000\n",
              one.p50, one.p99, many.p50, many.p99);
  ASSERT_GT(one.p99, 0) << "the run with one waiting PULL failed";
  ASSERT_GT(many.p99, 0) << "the run with 1,000 waiting PULLs failed";
#ifndef VX_SANITIZED_BUILD
  // The figure printed above is the measurement (0.1-0.3 ms on a quiet machine, the goal
  // 1 ms). What fails here is the fault it guards against: the waiters of one session
  // holding up another's PULL (a scan of them, a lock held across a wait) costs tens of
  // milliseconds or the poll wait, while the p99 of 400 round trips on a machine shared
  // with other builds has been seen at a few milliseconds.
  EXPECT_LT(many.p99, std::max(10.0, 4 * one.p99));
#endif
  EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
}

// ---- 4. Download queues and sessions per address ----

// 32 sessions that are sent far more than they fetch: together their queues stay within
// the server-wide budget, what does not fit is counted in `dropped`, and a session that
// fetches and acknowledges gets room again.
TEST(HostileBounds, QueuedDownloadBytesStayWithinTheBudget) {
  constexpr long kBudget = 8 << 20;
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                      "--debug-stats-interval=100ms",
                                      "--vpn-buffered-bytes=" + std::to_string(kBudget)});
  ::unsetenv("MALLOC_ARENA_MAX");
  ASSERT_TRUE(server);
  const pid_t spid = server.proc->pid();
  auto c = connectTo(server.port);
  ASSERT_TRUE(c);
  constexpr int kSessions = 32, kPackets = 1000;
  constexpr size_t kSize = 1400;
  std::vector<SessionID> sids;
  for (int s = 0; s < kSessions; ++s) {
    sids.push_back(newSessionID());
    ASSERT_TRUE(openSession(*c, sids.back(), uint32_t(s)));
  }
  const long before = settledRss(spid);
  // Pipelined: a batch of PUSHes, then their ACKs.
  for (int s = 0; s < kSessions; ++s) {
    const Bytes pkt = ipv4Packet(v4Of(uint32_t(s)), kPublicV4, kSize);
    for (int base = 0; base < kPackets; base += 100) {
      for (int i = base; i < base + 100; ++i) {
        ASSERT_TRUE(c->sendRequest(uint32_t(i), pushMsg(sids[size_t(s)], uint32_t(i), 0, kSize, pkt)));
      }
      for (int i = base; i < base + 100; ++i) {
        auto r = c->readResponse(5s);
        ASSERT_TRUE(r && ackOf(*r)) << "session " << s << " packet " << i;
      }
    }
  }
  const long held = settledRss(spid);
  const size_t from = server.proc->stdoutText().size();
  auto line = waitForStdoutAfter(*server.proc, from, "[DEBUG] STATS ", 3s);
  ASSERT_TRUE(line);
  const long dropped = statField(*line, "dropped");
  const long queuedMax = kBudget / long(kSize);
  std::printf("queued %d x %d packets of %zu bytes against a budget of %ld KiB: RSS %ld -> %ld KiB "
              "(+%ld KiB), dropped %ld\n",
              kSessions, kPackets, kSize, kBudget / 1024, before, held, held - before, dropped);
  EXPECT_GE(dropped, long(kSessions) * kPackets - queuedMax) << *line;
#ifndef VX_SANITIZED_BUILD
  // The packets kept, with their map nodes, and allocator slack of a few MiB.
  EXPECT_LT(held - before, kBudget / 1024 * 5 / 4 + 4096) << "KiB";
#endif
  // Session 0 fetches and acknowledges what it has; then it has room again.
  auto first = c->call(1, pullMsg(sids[0], 0xFFFFFFFF, 0, 0, 1500));
  ASSERT_TRUE(first && dataOf(*first));
  uint32_t last = 0;
  for (uint32_t seq = 1; seq < kPackets; ++seq) {
    auto r = c->call(2, pullMsg(sids[0], seq - 1, seq, 0, 1500), 2s);
    ASSERT_TRUE(r);
    if (isEmptyReply(*r)) break;
    last = seq;
  }
  const Bytes pkt = ipv4Packet(v4Of(0), kPublicV4, 300);
  auto ack = c->call(3, pushMsg(sids[0], kPackets, 0, 300, pkt));
  ASSERT_TRUE(ack && ackOf(*ack));
  auto fresh = c->call(4, pullMsg(sids[0], last, last + 1, 0, 1500));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(dataOf(*fresh)) << "type " << int(fresh->type()) << " " << fresh->errorText();
  EXPECT_EQ(dataOf(*fresh)->piece, pkt);
}

// One address may hold at most --max-sessions-per-address sessions (64 by default): the
// next OPEN of a new session is refused with a clear error, an OPEN of a session it holds
// is still answered, and a CLOSE makes room.
TEST(HostileBounds, SessionsPerAddressAreCapped) {
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
  ASSERT_TRUE(server);
  auto c = connectTo(server.port);
  ASSERT_TRUE(c);
  std::vector<SessionID> sids;
  for (uint32_t k = 0; k < 64; ++k) {
    sids.push_back(newSessionID());
    ASSERT_TRUE(openSession(*c, sids.back(), k)) << "session " << k;
  }
  auto refused = c->call(2, openMsg(newSessionID(), kTestToken, v4Of(64), v6Of(64)));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->isError());
  EXPECT_EQ(refused->errorText(), "too many sessions from this address");
  EXPECT_TRUE(openSession(*c, sids[5], 5, 3)) << "an OPEN of a session already held";
  auto closed = c->call(4, closeMsg(sids[0]));
  ASSERT_TRUE(closed && isClosedReply(*closed));
  EXPECT_TRUE(openSession(*c, newSessionID(), 64, 5)) << "room after a CLOSE";
}

// ---- 5. The expiry sweep ----

// 65,000 sessions expire in one sweep while probe connections, spread over every io
// thread, are answered one request after the other: the longest any probe waits is the
// longest stall the sweep causes.
TEST(HostileBounds, SweepOfSixtyFiveThousandSessionsStallsNoIoThread) {
  raiseDescriptorLimit();
  const auto started = Clock::now();
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--session-timeout=20s", "--max-sessions-per-address=0",
                                      "--max-sessions-per-prefix=0"});
  ASSERT_TRUE(server);
  constexpr uint32_t kSessions = 65000, kOpeners = 8, kBatch = 200;
  std::vector<SessionID> sids(kSessions);
  for (auto& s : sids) s = newSessionID();
  std::atomic<uint32_t> opened{0};
  {
    std::vector<std::thread> openers;
    for (uint32_t t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        auto c = connectTo(server.port);
        if (!c) return;
        for (uint32_t k0 = t * kBatch; k0 < kSessions; k0 += kOpeners * kBatch) {
          const uint32_t k1 = std::min(kSessions, k0 + kBatch);
          for (uint32_t k = k0; k < k1; ++k) {
            if (!c->sendRequest(k, openMsg(sids[k], kTestToken, v4Of(k), v6Of(k)))) return;
          }
          for (uint32_t k = k0; k < k1; ++k) {
            auto r = c->readResponse(10s);
            if (!r) return;
            if (openedLimit(*r)) ++opened;
          }
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  const double openSeconds = msSince(started) / 1000;
  ASSERT_EQ(opened.load(), kSessions);
  ASSERT_LT(openSeconds, 10.0) << "too slow to be swept together at 30 s";

  // Probes from before the sweep at 30 s until every session is gone.
  constexpr int kProbes = 32;
  std::this_thread::sleep_until(started + 27s);
  std::atomic<bool> stop{false};
  std::vector<double> worst(kProbes, 0), worstQuiet(kProbes, 0);
  std::vector<long> answered(kProbes, 0);
  // Before 29.5 s no sweep has begun: the probes' waits there are what the host alone costs.
  const auto sweepFrom = started + 29500ms;
  std::vector<std::thread> probes;
  for (int p = 0; p < kProbes; ++p) {
    probes.emplace_back([&, p] {
      auto c = connectTo(server.port);
      if (!c) return;
      for (uint32_t id = 0; !stop; ++id) {
        const auto t0 = Clock::now();
        auto r = c->call(id, Bytes{}, 5s);
        if (!r) return;
        auto& w = t0 < sweepFrom ? worstQuiet[size_t(p)] : worst[size_t(p)];
        w = std::max(w, msSince(t0));
        ++answered[size_t(p)];
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // The sweep has run once the last session opened is gone.
  auto check = connectTo(server.port);
  ASSERT_TRUE(check);
  bool gone = false;
  while (!gone && Clock::now() < started + 70s) {
    std::this_thread::sleep_for(200ms);
    // A PUSH from the future: refused without touching the session, which a PULL would.
    auto r = check->call(1, pushMsg(sids.back(), 5, 0, 20, ipv4Packet(v4Of(kSessions - 1), kPublicV4, 20)), 5s);
    gone = r && r->isError() && r->errorText() == "unknown VPN session";
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : probes) t.join();
  const double longest = *std::max_element(worst.begin(), worst.end());
  const double quiet = *std::max_element(worstQuiet.begin(), worstQuiet.end());
  long requests = 0;
  for (long n : answered) requests += n;
  std::printf("65,000 sessions opened in %.1f s, expired %s at %.1f s; %ld probe requests, "
              "longest wait %.2f ms during the sweep, %.2f ms before it\n",
              openSeconds, gone ? "together" : "NOT", msSince(started) / 1000 - 1, requests,
              longest, quiet);
  ASSERT_TRUE(gone) << "the sessions were not expired";
  for (int p = 0; p < kProbes; ++p) EXPECT_GT(answered[size_t(p)], 0) << "probe " << p;
#ifndef VX_SANITIZED_BUILD
  // A slice of the sweep takes a fraction of a millisecond; a whole pass at once took
  // hundreds (180 ms and more with 65,000 sessions). On a busy host a probe may wait tens of
  // milliseconds for the scheduler alone, so the bound is 5 ms or three times the longest
  // wait in the same time before the sweep, whichever is more.
  EXPECT_LT(longest, std::max(5.0, 3 * quiet)) << "ms";
#endif
}

}  // namespace
}  // namespace vx::testing
