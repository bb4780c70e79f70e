// The real client and the real server (--mock-echo) with the fault proxy between them,
// which resets connections before a request is forwarded, after it and in the middle of a
// reply, stalls replies past the client's transaction deadline, hands back replies under
// another request ID and refuses connections for a while. Every packet must still come back exactly once, in order, byte for byte; the
// client must never give up; the sizers must shrink after failures and grow back.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/tun_traffic.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


struct Proxy {
  std::unique_ptr<Subprocess> proc;
  uint16_t port = 0;
};

Proxy startProxy(const std::string& host, uint16_t target, std::vector<std::string> faults) {
  std::vector<std::string> argv{binDir() + "/tests/fault_proxy", "--listen-host=" + host,
                                "--target-host=" + host, "--target-port=" + std::to_string(target)};
  argv.insert(argv.end(), faults.begin(), faults.end());
  Proxy p;
  p.proc = Subprocess::start(argv);
  if (!p.proc) return p;
  const std::optional<std::string> line = p.proc->waitForStdoutLine("fault_proxy listening on ", 5s);
  if (!line) return p;
  p.port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  return p;
}

// The proxy's summary, as numbers by kind.
struct FaultCounts {
  long connections = -1, requests = -1, resetBefore = -1, resetAfter = -1, resetMid = -1,
       stall = -1, wrongID = -1, refusals = -1;
};

std::optional<FaultCounts> stopProxy(Proxy& p) {
  p.proc->signal(SIGTERM);
  if (p.proc->wait(5s) != 0) return std::nullopt;
  const std::optional<std::string> line = p.proc->waitForStdoutLine("FAULTS ", 1s);
  if (!line) return std::nullopt;
  const std::regex re(
      R"(FAULTS connections=(\d+) requests=(\d+) reset_before_request=(\d+) )"
      R"(reset_after_request=(\d+) reset_mid_reply=(\d+) stall_reply=(\d+) wrong_id=(\d+) )"
      R"(refusals=(\d+))");
  std::smatch m;
  if (!std::regex_match(*line, m, re)) return std::nullopt;
  FaultCounts c;
  long* fields[] = {&c.connections, &c.requests, &c.resetBefore, &c.resetAfter,
                    &c.resetMid,    &c.stall,    &c.wrongID,     &c.refusals};
  for (size_t i = 0; i < 8; ++i) *fields[i] = std::stol(m[i + 1].str());
  return c;
}

// Sizes up to maxSize: the edges around the chunk sizes first, then random ones drawn
// from `mix` (upper bounds chosen with the given weights in percent, like real traffic:
// mostly small, some large).
std::vector<Bytes> packetsFor(size_t count, size_t maxSize, std::vector<size_t> edges,
                              const std::vector<std::pair<unsigned, size_t>>& mix, uint32_t seed) {
  std::vector<size_t> sizes;
  for (size_t e : edges) {
    if (e >= 20 && e <= maxSize) sizes.push_back(e);
  }
  std::mt19937 rng(seed);
  while (sizes.size() < count) {
    unsigned r = rng() % 100;
    size_t hi = maxSize;
    for (const auto& [weight, bound] : mix) {
      if (r < weight) {
        hi = std::min(bound, maxSize);
        break;
      }
      r -= weight;
    }
    sizes.push_back(20 + rng() % (hi - 19));
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(tunPacket(sizes[i], static_cast<uint32_t>(i), i % 3 == 1));
  }
  return out;
}

long statField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + name.size() + 2));
}

// The first STATS line, printed after `from`, on which the server counts `n` packets
// each way; nullopt when none comes in time.
std::optional<std::string> statsWithPackets(Subprocess& server, size_t from, size_t n) {
  const auto until = Clock::now() + 5s;
  size_t at = from;
  while (Clock::now() < until) {
    std::optional<std::string> line = waitForStdoutAfter(server, at, "[DEBUG] STATS ", 1s);
    if (!line) continue;
    at = server.stdoutText().size();
    if (statField(*line, "up_packets") >= static_cast<long>(n) &&
        statField(*line, "down_packets") >= static_cast<long>(n)) {
      return line;
    }
  }
  return std::nullopt;
}

// Change lines of the sizer `name`: did it shrink after a failure, and grow after stable
// success once it had shrunk?
struct SizerLog {
  int shrinks = 0;
  int growthsAfterShrink = 0;
};

SizerLog sizerLog(const std::string& out, const std::string& name) {
  SizerLog s;
  const std::regex fail("adaptive " + name + R"( chunk: (\d+) -> (\d+) after transport failure \(record=\d+\))");
  const std::regex grow("adaptive " + name + R"( chunk: (\d+) -> (\d+) after stable success)");
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, fail)) {
      EXPECT_LT(std::stol(m[2]), std::stol(m[1])) << line;
      ++s.shrinks;
    } else if (std::regex_match(line, m, grow)) {
      EXPECT_GT(std::stol(m[2]), std::stol(m[1])) << line;
      if (s.shrinks > 0) ++s.growthsAfterShrink;
    }
  }
  return s;
}

struct PathRun {
  const char* name;
  size_t packets;
  size_t maxSize;  // what a TUN of the run's MTU could hand over, or the largest IP packet
  std::vector<std::pair<unsigned, size_t>> mix;
  std::vector<std::string> serverFlags, clientFlags;
  std::vector<size_t> edges;
  uint32_t seed;
  bool overIPv6;  // both legs over ::1, where the host has it
  size_t refuseEvery = 0;  // every n-th packet goes to a private address, which the server refuses
};

// A packet to a private address: the server's intake refuses it.
void makePrivate(Bytes& p) {
  if ((p[0] >> 4) == 6) {
    const uint8_t ula[16] = {0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(ula, ula + 16, p.begin() + 24);
  } else {
    const uint8_t lan[4] = {192, 168, 1, 1};
    std::copy(lan, lan + 4, p.begin() + 16);
  }
}

struct RunOutcome {
  size_t received = 0;
  size_t refused = 0;
  FaultCounts faults;
  SizerLog up, down;
};

// One run: server, proxy and client; the packets through them; the checks of the run.
RunOutcome runPath(const PathRun& r, const std::vector<std::string>& faults,
                   const std::vector<std::string>& common, size_t window) {
  RunOutcome o;
  const std::string host = r.overIPv6 && ipv6LoopbackAvailable() ? "::1" : "127.0.0.1";
  std::vector<std::string> serverArgs = {"--mock-echo", kTestTokenArg, "--host=" + host,
                                         "--debug", "--debug-stats-interval=200ms"};
  serverArgs.insert(serverArgs.end(), r.serverFlags.begin(), r.serverFlags.end());
  RunningServer server = startServer(serverArgs);
  EXPECT_TRUE(server);
  if (!server) return o;
  std::vector<std::string> proxyFlags = faults;
  proxyFlags.push_back("--seed=" + std::to_string(r.seed));
  Proxy proxy = startProxy(host, server.port, proxyFlags);
  EXPECT_TRUE(proxy.port != 0) << (proxy.proc ? proxy.proc->stderrText() : "no proxy");
  if (proxy.port == 0) return o;

  TunSocketPair tun;
  std::vector<std::string> clientFlags = common;
  clientFlags.insert(clientFlags.end(), r.clientFlags.begin(), r.clientFlags.end());
  auto client = startClient(proxy.port, tun, clientFlags, {.host = host});
  EXPECT_TRUE(client);
  if (!client) return o;
  EXPECT_TRUE(client->waitForStdoutLine("VPN READY", 15s)) << client->stderrText();

  std::vector<Bytes> packets = packetsFor(r.packets, r.maxSize, r.edges, r.mix, r.seed);
  std::vector<bool> refused(packets.size(), false);
  if (r.refuseEvery > 0) {
    for (size_t i = r.refuseEvery - 1; i < packets.size(); i += r.refuseEvery) {
      makePrivate(packets[i]);
      refused[i] = true;
      ++o.refused;
    }
  }
  const size_t expected = packets.size() - o.refused;
  const size_t statsFrom = server.proc->stdoutText().size();
  const auto t0 = Clock::now();
  const Traffic t = exchange(tun.peer, packets, 60s, window, 300ms, &refused);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_EQ(t.problem, "") << client->stderrText();
  EXPECT_EQ(t.received, expected);
  o.received = t.received;

  EXPECT_FALSE(client->wait(0ms)) << "the client gave up: " << client->stderrText();
  EXPECT_EQ(client->stderrText().find("VPN stopped"), std::string::npos) << client->stderrText();

  // The server took each packet once and echoed it once: no retry was accepted twice.
  const std::optional<std::string> stats = statsWithPackets(*server.proc, statsFrom, expected);
  EXPECT_TRUE(stats) << "the server never counted all packets";
  if (stats) {
    EXPECT_EQ(statField(*stats, "up_packets"), static_cast<long>(expected)) << *stats;
    EXPECT_EQ(statField(*stats, "down_packets"), static_cast<long>(expected)) << *stats;
    EXPECT_EQ(statField(*stats, "dropped"), 0) << *stats;
  }

  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(15s).value_or(-1), 0) << client->stderrText();
  EXPECT_EQ(client->stderrText(), "");
  const std::optional<FaultCounts> fc = stopProxy(proxy);
  EXPECT_TRUE(fc) << proxy.proc->stdoutText() << proxy.proc->stderrText();
  if (!fc) return o;
  o.faults = *fc;

  const std::string out = client->stdoutText();
  o.up = sizerLog(out, "upload");
  o.down = sizerLog(out, "download");
  if (o.refused > 0) {
    EXPECT_NE(out.find("VPN packet refused: "), std::string::npos) << out;
  }
  std::printf(
      "%s: %zu packets in %lld ms (%zu refused); proxy: %ld connections, %ld requests, faults: "
      "%ld reset before request, %ld after request, %ld mid reply, %ld stalls, %ld wrong IDs, "
      "%ld refusals; "
      "sizer lines: upload %d shrinks %d regrowths, download %d shrinks %d regrowths\n",
      r.name, t.received, static_cast<long long>(ms.count()), o.refused, fc->connections,
      fc->requests, fc->resetBefore, fc->resetAfter, fc->resetMid, fc->stall, fc->wrongID,
      fc->refusals, o.up.shrinks, o.up.growthsAfterShrink, o.down.shrinks,
      o.down.growthsAfterShrink);
  return o;
}

// Runs the paths and checks that, over all of them, every kind of fault happened (or the
// runs prove nothing about it) and at least 20,000 packets came back.
struct Totals {
  size_t received = 0;
  FaultCounts all{0, 0, 0, 0, 0, 0, 0, 0};
  SizerLog up, down;
};

Totals runPaths(std::span<const PathRun> runs, const std::vector<std::string>& faults,
                const std::vector<std::string>& common, size_t window) {
  Totals t;
  for (const PathRun& r : runs) {
    SCOPED_TRACE(r.name);
    const RunOutcome o = runPath(r, faults, common, window);
    t.received += o.received;
    t.up.shrinks += o.up.shrinks;
    t.up.growthsAfterShrink += o.up.growthsAfterShrink;
    t.down.shrinks += o.down.shrinks;
    t.down.growthsAfterShrink += o.down.growthsAfterShrink;
    t.all.resetBefore += o.faults.resetBefore;
    t.all.resetAfter += o.faults.resetAfter;
    t.all.resetMid += o.faults.resetMid;
    t.all.stall += o.faults.stall;
    t.all.wrongID += o.faults.wrongID;
    t.all.refusals += o.faults.refusals;
  }
  EXPECT_GE(t.received, 20000u);
  EXPECT_GT(t.all.resetBefore, 0);
  EXPECT_GT(t.all.resetAfter, 0);
  EXPECT_GT(t.all.resetMid, 0);
  EXPECT_GT(t.all.stall, 0);
  EXPECT_GT(t.all.wrongID, 0);
  EXPECT_GT(t.all.refusals, 0);
  return t;
}

TEST(FaultProxy, EveryPacketComesBackOnceInOrderWhileThePathFails) {
  // Per request: about one fault in a hundred, mostly resets; a stall costs the lane one
  // transaction deadline (500 ms), so stalls are rarer. Per accepted connection: one in
  // fifty starts a refusal of 100 ms.
  const std::vector<std::string> faults = {
      "--reset-before-request=0.004", "--reset-after-request=0.004", "--reset-mid-reply=0.004",
      "--stall-reply=0.0006",         "--stall-for=1200ms",          "--wrong-id=0.002",
      "--refuse=0.02",                "--refuse-for=100ms"};
  const std::vector<std::string> common = {"--chunk-adapt-log", "--chunk-grow-after=4",
                                           "--chunk-timeout=500ms"};
  const PathRun runs[] = {
      {"MTU 1280, server chunk limit 700", 8000, 1280, {}, {"--chunk-max=700"},
       {"--vpn-mtu=1280", "--chunk-min=64"}, {20, 40, 699, 700, 701, 1279, 1280}, 11, false},
      {"MTU 9000, client chunks 256..4096, over IPv6", 6000, 9000, {{70, 1500}},
       {}, {"--vpn-mtu=9000", "--chunk-min=256", "--chunk-max=4096", "--chunk-start=4096"},
       {20, 40, 4095, 4096, 4097, 8192, 8193, 9000}, 12, true},
      {"MTU 1500, packets up to 65535, default chunks", 6000, 65535, {{75, 1500}, {18, 9000}},
       {}, {"--vpn-mtu=1500", "--chunk-min=2048"},
       {20, 40, 1500, 32767, 32768, 65534, 65535}, 13, false},
  };
  const Totals t = runPaths(runs, faults, common, 32);
  EXPECT_GT(t.up.shrinks, 0);
  EXPECT_GT(t.up.growthsAfterShrink, 0);
  EXPECT_GT(t.down.shrinks, 0);
  EXPECT_GT(t.down.growthsAfterShrink, 0);
}

// Bulk mode: batches of several packets, several upload batches in flight, resends after
// every reset; refused packets inside the batches use up their numbers and the packets
// behind them still arrive. The proxy hands one request at a time, so a batch that is
// reset before, during or after its reply is sent again over a new connection.
TEST(FaultProxy, BulkModeEveryPacketComesBackOnceInOrderWhileThePathFails) {
  // Batches are fewer than packets: the faults per request are more frequent here so that
  // each kind happens often.
  const std::vector<std::string> faults = {
      "--reset-before-request=0.01", "--reset-after-request=0.01", "--reset-mid-reply=0.01",
      "--stall-reply=0.002",         "--stall-for=1200ms",         "--wrong-id=0.005",
      "--refuse=0.03",               "--refuse-for=100ms"};
  const std::vector<std::string> common = {"--bulk", "--chunk-timeout=500ms"};
  const PathRun runs[] = {
      {"bulk, MTU 1280", 10000, 1280, {{80, 200}}, {}, {"--vpn-mtu=1280"},
       {20, 40, 1279, 1280}, 21, false, 37},
      {"bulk, MTU 9000, over IPv6, reconnect every 5 requests", 6000, 9000, {{70, 1500}}, {},
       {"--vpn-mtu=9000", "--chunk-reconnect-every=5"}, {20, 40, 8999, 9000}, 22, true, 53},
      {"bulk, packets up to 65535", 5000, 65535, {{75, 1500}, {18, 9000}}, {},
       {"--vpn-mtu=1500"}, {20, 40, 1500, 65534, 65535}, 23, false, 101},
  };
  runPaths(runs, faults, common, 128);
}

// Lanes: each direction over several connections, each failing on its own; a failed
// upload connection's batches go out again on whichever is free (the server takes them out
// of order and skips what it has), a failed download connection asks again for what was in
// flight. Every packet still comes back once, in order.
TEST(FaultProxy, LanesEveryPacketComesBackOnceInOrderWhileThePathFails) {
  const std::vector<std::string> faults = {
      "--reset-before-request=0.01", "--reset-after-request=0.01", "--reset-mid-reply=0.01",
      "--stall-reply=0.002",         "--stall-for=1200ms",         "--wrong-id=0.005",
      "--refuse=0.03",               "--refuse-for=100ms"};
  const std::vector<std::string> common = {"--bulk", "--chunk-timeout=500ms"};
  const PathRun runs[] = {
      {"four lanes, MTU 1280", 10000, 1280, {{80, 200}}, {}, {"--vpn-mtu=1280", "--bulk-lanes=4"},
       {20, 40, 1279, 1280}, 31, false, 37},
      {"eight lanes, MTU 9000, over IPv6, reconnect every 5 requests", 6000, 9000, {{70, 1500}},
       {}, {"--vpn-mtu=9000", "--bulk-lanes=8", "--chunk-reconnect-every=5"},
       {20, 40, 8999, 9000}, 32, true, 53},
      {"two lanes, packets up to 65535", 5000, 65535, {{75, 1500}, {18, 9000}}, {},
       {"--vpn-mtu=1500", "--bulk-lanes=2"}, {20, 40, 1500, 65534, 65535}, 33, false, 101},
  };
  runPaths(runs, faults, common, 128);
}

}  // namespace
}  // namespace vx::testing
