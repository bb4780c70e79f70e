// The real server (--mock-echo) against parties that take what it keeps for all, one case
// per resource: the host's TCP memory behind replies that are never read, the connection
// slots of clients that have not proven anything, the shared budget of queued packets, the
// sessions of the address plan, and the memory of payloads announced by connections that
// have not proven anything. Each case measures its figure, prints it and checks it against
// its bound. (TLS key updates are in tls_system_test.cpp.)
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/metrics_scrape.h"
#include "tests/support/hostile_util.h"
#include "tests/support/proc_info.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IPv4Bytes kPublicV4{192, 0, 2, 1};
constexpr uint32_t kBulkMagic = 0x56584231u;  // the OPEN frame's reserved word for bulk mode
constexpr uint32_t kNoAck = 0xFFFFFFFFu;
constexpr long kPage = 4096;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The bulk extension's two requests, by their layouts.
Bytes pullBatchMsg(const SessionID& sid, uint32_t ack, uint32_t from, uint32_t budget) {
  Bytes b{0x35};
  b.insert(b.end(), sid.begin(), sid.end());
  put32(b, ack);
  put32(b, from);
  put32(b, budget);
  return b;
}
Bytes pushBatchMsg(const SessionID& sid, uint32_t first, const std::vector<Bytes>& packets) {
  Bytes b{0x34};
  b.insert(b.end(), sid.begin(), sid.end());
  put32(b, first);
  b.push_back(static_cast<uint8_t>(packets.size() >> 8));
  b.push_back(static_cast<uint8_t>(packets.size()));
  for (const Bytes& p : packets) {
    b.push_back(static_cast<uint8_t>(p.size() >> 8));
    b.push_back(static_cast<uint8_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}
bool isBatchAck(const Response& r) { return r.type() == 0x45; }
bool isBatchData(const Response& r) { return r.type() == 0x46; }

std::unique_ptr<VpnTestClient> connectTo(uint16_t port, const ClientOptions& o = {}) {
  return VpnTestClient::connect("127.0.0.1", port, 5s, o);
}

// A bulk session with the addresses of client k; true on the long OPENED.
bool openBulk(VpnTestClient& c, const SessionID& sid, uint32_t k) {
  if (!c.sendRequest(1, openMsg(sid, kTestToken, v4Of(k), v6Of(k)), kBulkMagic)) return false;
  auto r = c.readResponse();
  return r && r->type() == 0x40 && r->payload.size() == 8;
}

// The host's TCP memory once it has stopped moving (two readings 200 ms apart within 64
// pages), or the last reading after four seconds.
long settledTcpPages() {
  long last = hostTcpMemPages();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(200ms);
    const long now = hostTcpMemPages();
    if (std::labs(now - last) < 64) return now;
    last = now;
  }
  return last;
}

// Bytes queued for sending in the host's TCP sockets whose local port is `port` (the
// server's side of its connections), from the kernel's socket tables.
long sendQueuedFromPort(uint16_t port) {
  long sum = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    (void)std::fgets(line, sizeof line, f);  // the heading
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line, " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) {
        continue;
      }
      const char* colon = std::strrchr(local, ':');
      if (colon != nullptr && std::strtoul(colon + 1, nullptr, 16) == port) sum += long(tx);
    }
    std::fclose(f);
  }
  return sum;
}

uint64_t limitHits(uint16_t metricsPort, const char* limit) {
  auto m = scrape(metricsPort);
  if (!m) return 0;
  return (*m)["vexlortcp_limit_hits_total{limit=\"" + std::string(limit) + "\"}"];
}

// ---- 1. The host's TCP memory behind batch replies nobody reads ----

// A token holder's bulk session has twelve 64 KiB packets queued; then connection after
// connection asks for all of them in one batch (budget 2^32-1) with a 4 KiB receive buffer
// and never reads. Each would get its own copy of the ~782 KB reply. The host's TCP memory
// per such connection is the figure; the first 60 are within the session's connection cap,
// the next 140 beyond it. After the 30 s deadline the connections are reset, not left in
// FIN-WAIT-1 with their queues.
TEST(HostileTakers, NeverReadBatchRepliesHoldLittleOfTheHostsTcpMemory) {
  raiseDescriptorLimit();
  const uint16_t metricsPort = freeTcpPort();
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(server);
  auto ctl = connectTo(server.port);
  ASSERT_TRUE(ctl);
  const SessionID sid = newSessionID();
  ASSERT_TRUE(openBulk(*ctl, sid, 0));
  constexpr int kPackets = 12;
  constexpr uint16_t kSize = 65000;
  const Bytes pkt = ipv4Packet(v4Of(0), kPublicV4, kSize);
  for (uint32_t i = 0; i < kPackets; ++i) {
    auto r = ctl->call(2 + i, pushMsg(sid, i, 0, kSize, pkt));
    ASSERT_TRUE(r && ackOf(*r)) << "packet " << i;
  }
  // A reader takes one reply first: the replies are what the issue says they are.
  {
    auto reader = connectTo(server.port);
    ASSERT_TRUE(reader);
    auto r = reader->call(1, pullBatchMsg(sid, kNoAck, 0, 0xFFFFFFFFu), 5s);
    ASSERT_TRUE(r && isBatchData(*r));
    std::printf("one batch reply: %zu bytes\n", r->payload.size());
  }
  const long base = settledTcpPages();
  std::vector<std::unique_ptr<VpnTestClient>> idle;
  ClientOptions small;
  small.receiveBuffer = 4096;
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = connectTo(server.port, small);
      if (!c) return false;
      if (!c->sendRequest(7, pullBatchMsg(sid, kNoAck, 0, 0xFFFFFFFFu))) return false;
      idle.push_back(std::move(c));
    }
    return true;
  };
  constexpr int kWithin = 60, kBeyond = 140;
  ASSERT_TRUE(flood(kWithin));
  const long within = settledTcpPages();
  ASSERT_TRUE(flood(kBeyond));
  const long beyond = settledTcpPages();
  const double perWithin = double(within - base) * kPage / kWithin / 1024;
  const double perAll = double(beyond - base) * kPage / (kWithin + kBeyond) / 1024;
  std::printf("host TCP memory: %ld pages at rest, +%ld with %d never-read batch replies (%.1f KiB "
              "each), +%ld with %d (%.1f KiB each); server RSS %ld KiB; unread_replies hits %llu, "
              "connections_per_session hits %llu\n",
              base, within - base, kWithin, perWithin, beyond - base, kWithin + kBeyond, perAll,
              rssKiB(server.proc->pid()).value_or(-1),
              (unsigned long long)limitHits(metricsPort, "unread_replies"),
              (unsigned long long)limitHits(metricsPort, "connections_per_session"));
  // A real reader of the same session is still served.
  {
    auto reader = connectTo(server.port);
    ASSERT_TRUE(reader);
    auto r = reader->call(1, pullBatchMsg(sid, kNoAck, 0, 64 * 1024), 5s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(isBatchData(*r) || isEmptyReply(*r)) << int(r->type());
  }
  // The bound: the unsent part of a socket's queue (128 KiB) and its overhead, for the
  // replies the session's unread budget (8 MiB) lets out, spread over the connections.
  EXPECT_LT(perWithin, 256.0) << "KiB of TCP memory per never-read reply";
  EXPECT_LT(perAll, 128.0) << "KiB of TCP memory per never-read reply";
  // The deadline passes: the server's side is reset and holds nothing (what stays is the
  // never-read receive queues of these clients).
  const long queued = sendQueuedFromPort(server.port);
  std::this_thread::sleep_for(32s);
  const long after = settledTcpPages();
  const long queuedAfter = sendQueuedFromPort(server.port);
  std::printf("server's send queues: %ld KiB before the deadline, %ld KiB 32 s later; host TCP "
              "memory then +%ld pages over the rest\n",
              queued / 1024, queuedAfter / 1024, after - base);
  EXPECT_LT(queuedAfter, 64 * 1024) << "bytes the server's sockets still hold after the deadline";
  EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
}

// ---- 2. Connection slots kept young by an attacker who reconnects ----

// A TCP connection from 127.0.0.`host` (a loopback address of its own) to the server,
// left to complete in the background; -1 when the socket cannot be made.
int connectFrom(uint8_t host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7F000000u | host);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With 1,000 slots an attacker opens idle connections at 1,000 a second from 64 loopback
// addresses, keeps them open and sends nothing, so every slot it holds is younger than a
// second or so. Meanwhile a real client comes every 150 ms and opens its three lanes
// (OPEN, PUSH, PULL, each on a connection of its own). The share of real clients served
// is the figure.
TEST(HostileTakers, RealClientServedWhileAnAttackerReconnectsAtAThousandASecond) {
  raiseDescriptorLimit();
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--max-connections=1000"});
  ASSERT_TRUE(server);
  std::atomic<bool> stop{false};
  std::atomic<long> attacks{0};
  std::thread attacker([&] {
    std::vector<int> held;  // the attacker's own side, the oldest closed beyond 3,000
    const auto start = Clock::now();
    for (long n = 0; !stop && n < 20000; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * n));
      const int fd = connectFrom(static_cast<uint8_t>(2 + n % 64), server.port);
      if (fd < 0) continue;
      held.push_back(fd);
      ++attacks;
      if (held.size() > 3000) {
        ::close(held.front());
        held.erase(held.begin());
      }
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(1500ms);  // the slots are the attacker's by now
  constexpr int kClients = 40;
  int served = 0;
  for (int k = 0; k < kClients; ++k) {
    const SessionID sid = newSessionID();
    const Bytes pkt = ipv4Packet(v4Of(uint32_t(k)), kPublicV4, 100);
    bool ok = true;
    for (int lane = 0; lane < 3 && ok; ++lane) {
      auto c = connectTo(server.port);
      std::optional<Response> r;
      if (c && lane == 0) r = c->call(1, openMsg(sid, kTestToken, v4Of(uint32_t(k)), v6Of(uint32_t(k))), 3s);
      if (c && lane == 1) r = c->call(2, pushMsg(sid, 0, 0, 100, pkt), 3s);
      if (c && lane == 2) r = c->call(3, pullMsg(sid, kNoAck, 0, 0, 1500), 3s);
      ok = r && ((lane == 0 && openedLimit(*r)) || (lane == 1 && ackOf(*r)) ||
                 (lane == 2 && dataOf(*r) && dataOf(*r)->piece == pkt));
    }
    if (ok) ++served;
    std::this_thread::sleep_for(150ms);
  }
  stop = true;
  attacker.join();
  std::printf("real clients served: %d of %d while an attacker opened %ld idle connections at "
              "1,000 a second into 1,000 slots\n",
              served, kClients, attacks.load());
  EXPECT_EQ(served, kClients);
  EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
}

// ---- 3. The shared budget of queued packets ----

// Pushes packets first..first+n-1 of `size` bytes for session k, pipelined in groups; the
// number acknowledged.
int pushMany(VpnTestClient& c, const SessionID& sid, uint32_t k, uint32_t first, int n,
             uint16_t size) {
  const Bytes pkt = ipv4Packet(v4Of(k), kPublicV4, size);
  int acked = 0;
  for (int base = 0; base < n; base += 64) {
    const int end = std::min(n, base + 64);
    for (int i = base; i < end; ++i) {
      if (!c.sendRequest(uint32_t(i), pushMsg(sid, first + uint32_t(i), 0, size, pkt))) return acked;
    }
    for (int i = base; i < end; ++i) {
      auto r = c.readResponse(10s);
      if (!r) return acked;
      if (ackOf(*r)) ++acked;
    }
  }
  return acked;
}

// With --vpn-buffered-bytes 64 MiB one session pushes 2,048 packets of 40,000 bytes and
// never pulls (82 MB, more than the whole budget); another session then sends 40 echoes
// and fetches them, twice, with the hog pushing as much again in between. The other
// session's echoes served are the figure.
TEST(HostileTakers, AnotherSessionsEchoesServedWhileOneSessionFloodsTheBudget) {
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--vpn-buffered-bytes=67108864"});
  ASSERT_TRUE(server);
  auto hogConn = connectTo(server.port), otherConn = connectTo(server.port);
  ASSERT_TRUE(hogConn && otherConn);
  const SessionID hog = newSessionID(), other = newSessionID();
  ASSERT_TRUE(hogConn->call(1, openMsg(hog, kTestToken, v4Of(0), v6Of(0))));
  ASSERT_TRUE(otherConn->call(1, openMsg(other, kTestToken, v4Of(1), v6Of(1))));
  constexpr int kFlood = 2048, kEchoes = 40;
  constexpr uint16_t kSize = 40000;
  int served[2] = {0, 0};
  uint32_t otherNext = 0;  // the download series: echoes dropped take no number
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pushMany(*hogConn, hog, 0, uint32_t(round * kFlood), kFlood, kSize), kFlood);
    // The hog's PULL that acknowledges nothing: it keeps its session alive, frees nothing.
    ASSERT_TRUE(hogConn->call(9, pullMsg(hog, kNoAck, 0, 0, 1500)));
    ASSERT_EQ(pushMany(*otherConn, other, 1, uint32_t(round * kEchoes), kEchoes, kSize), kEchoes);
    for (int i = 0; i < kEchoes; ++i, ++otherNext) {
      const uint32_t ack = otherNext == 0 ? kNoAck : otherNext - 1;
      auto r = otherConn->call(100 + uint32_t(i), pullMsg(other, ack, otherNext, 0, 60000), 3s);
      if (!r || !dataOf(*r) || dataOf(*r)->total != kSize) {
        // Nothing under this number: the echoes that were dropped took no number.
        break;
      }
      ++served[round];
    }
  }
  std::printf("other session's echoes served while one session floods a 64 MiB budget: %d of %d, "
              "then %d of %d\n",
              served[0], kEchoes, served[1], kEchoes);
  EXPECT_EQ(served[0], kEchoes);
  EXPECT_EQ(served[1], kEchoes);
  EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
}

// ---- 4. Sessions of the address plan ----

// 100 loopback source addresses (one /24) each open 65 sessions: before the caps by network
// and server, every OPEN but the 65th of each address went through (6,400 sessions). Now
// the /24 holds 256, and each refusal names its limit.
TEST(HostileTakers, SessionsAreCappedPerAddressAndNetwork) {
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
  ASSERT_TRUE(server);
  constexpr int kSources = 100, kEach = 65;
  int opened = 0;
  std::map<std::string, int> refusals;
  const auto t0 = Clock::now();
  for (int a = 0; a < kSources; ++a) {
    ClientOptions o;
    o.source = "127.0.0." + std::to_string(2 + a);
    auto c = connectTo(server.port, o);
    ASSERT_TRUE(c) << o.source;
    for (int k = 0; k < kEach; ++k) {
      const uint32_t n = uint32_t(a * kEach + k);
      ASSERT_TRUE(c->sendRequest(n, openMsg(newSessionID(), kTestToken, v4Of(n), v6Of(n))));
    }
    for (int k = 0; k < kEach; ++k) {
      auto r = c->readResponse(5s);
      ASSERT_TRUE(r);
      if (openedLimit(*r)) {
        ++opened;
      } else {
        ++refusals[r->errorText()];
      }
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("%d sources x %d OPENs in %.0f ms: %d sessions opened;", kSources, kEach, ms, opened);
  for (const auto& [text, n] : refusals) std::printf(" %d refused \"%s\";", n, text.c_str());
  std::printf("\n");
  // The first four addresses open 64 each and are refused their 65th as an address; every
  // later OPEN finds the network full.
  EXPECT_EQ(opened, 256);
  EXPECT_EQ(refusals["too many sessions from this address"], 4);
  EXPECT_EQ(refusals["too many sessions from this network"], kSources * kEach - 256 - 4);
  // Another network is not held up.
  ClientOptions far;
  far.source = "127.0.1.2";
  auto c = connectTo(server.port, far);
  ASSERT_TRUE(c);
  auto r = c->call(1, openMsg(newSessionID(), kTestToken, v4Of(60000), v6Of(60000)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(openedLimit(*r)) << r->errorText();
}

// ---- 6. Payload memory of connections that have proven nothing ----

// 700 connections without a session announce a PUSH BATCH at the frame limit (2 MiB) and
// send all of it but one byte. Only a connection that named a bulk session is granted that
// allowance; these get the bound of a base PUSH, so their bytes are read through and
// dropped. The server's RSS while they wait and after they have gone is the figure. A bulk
// session's own connections still send large batches, a fresh one included.
TEST(HostileTakers, UnprovenConnectionsGetNoLargeBatchAllowance) {
  raiseDescriptorLimit();
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
  ::unsetenv("MALLOC_ARENA_MAX");
  ASSERT_TRUE(server);
  const pid_t spid = server.proc->pid();
  {
    auto warm = connectTo(server.port);
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->call(1, Bytes{}));
  }
  const long before = settledRss(spid);
  constexpr int kConns = 700;
  constexpr uint32_t kAnnounced = 2097152;
  Bytes part = requestHeader(7, kAnnounced);
  Bytes body(kAnnounced - 1, 0x11);
  body[0] = 0x34 ^ kScramble;
  part.insert(part.end(), body.begin(), body.end());
  std::vector<std::unique_ptr<VpnTestClient>> conns;
  std::vector<std::thread> senders;
  std::mutex mu;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kConns / 8; ++i) {
        auto c = connectTo(server.port);
        if (!c || !c->sendRaw(part)) return;
        std::lock_guard<std::mutex> lock(mu);
        conns.push_back(std::move(c));
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_GE(conns.size(), size_t(kConns) - 4);
  const long during = settledRss(spid);
  conns.clear();
  std::this_thread::sleep_for(1500ms);  // past the trim that their end asks for
  const long after = settledRss(spid);
  std::printf("%zu unproven 2 MiB PUSH BATCH announcements: server RSS %ld KiB at rest, %ld "
              "during (+%.1f MiB), %ld after they closed (+%.1f MiB)\n",
              size_t(kConns), before, during, double(during - before) / 1024, after,
              double(after - before) / 1024);
#ifndef VX_SANITIZED_BUILD
  EXPECT_LT(during - before, 64 * 1024) << "KiB while they wait";
  EXPECT_LT(after - before, 32 * 1024) << "KiB after they closed";
#endif
  // A bulk session's connections: the one that opened it and a fresh one whose first
  // request is a large batch naming it.
  auto ctl = connectTo(server.port);
  ASSERT_TRUE(ctl);
  const SessionID sid = newSessionID();
  ASSERT_TRUE(openBulk(*ctl, sid, 0));
  std::vector<Bytes> packets;
  for (int i = 0; i < 16; ++i) packets.push_back(ipv4Packet(v4Of(0), kPublicV4, 64000));
  auto first = ctl->call(2, pushBatchMsg(sid, 0, packets), 10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(isBatchAck(*first)) << first->errorText();
  auto fresh = connectTo(server.port);
  ASSERT_TRUE(fresh);
  auto second = fresh->call(3, pushBatchMsg(sid, 16, packets), 10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(isBatchAck(*second)) << second->errorText();
  // The same batch from a connection that names no session it holds is refused as too long.
  auto stranger = connectTo(server.port);
  ASSERT_TRUE(stranger);
  auto third = stranger->call(4, pushBatchMsg(newSessionID(), 0, packets), 10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->errorText(), "this binary accepts VexlorTCP VPN packet commands only");
  EXPECT_FALSE(server.proc->wait(0ms)) << server.proc->stderrText();
}

}  // namespace
}  // namespace vx::testing
