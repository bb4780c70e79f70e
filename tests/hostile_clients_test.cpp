// The real server (--mock-echo) under hostile connections while two real clients keep
// their sessions and traffic: random bytes, wrong magics, oversized lengths, truncated
// frames, valid frames with malformed messages, OPENs with wrong tokens, PUSH and PULL for
// session identifiers nobody opened, floods of requests whose replies are never read,
// slow senders trickling a frame, and an authenticated
// neighbour trying to reach the other sessions. Afterwards the server holds only the
// legitimate connections again, its memory has not grown beyond the bound below, no
// session was opened without the token and no packet crossed between sessions.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <mutex>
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

const std::string kNonVPN = "this binary accepts VexlorTCP VPN packet commands only";

IPv4Bytes v4Host(uint8_t h) { return {10, 123, 0, h}; }
IPv6Bytes v6Host(uint8_t h) {
  IPv6Bytes a = kClientV6;
  a[15] = h;
  return a;
}

// A real client on a fake TUN with the addresses of host h, moving batches of packets in a
// thread of its own until told to stop. Its lanes keep their connections (no reconnect
// quota), so the connections it holds can be counted.
class LegitClient {
 public:
  LegitClient(uint16_t port, uint8_t host) : host_(host) {
    proc_ = startClient(port, tun_,
                        {"--vpn-ipv4=10.123.0." + std::to_string(host),
                         "--vpn-ipv6=fd7a:5665:786c:6f72::" + std::to_string(host),
                         "--chunk-reconnect-every=0"});
  }
  ~LegitClient() { stop(); }

  bool ready() { return proc_ && proc_->waitForStdoutLine("VPN READY", 10s).has_value(); }
  Subprocess& proc() { return *proc_; }

  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      std::mt19937 rng(host_);
      while (!stop_ && problem_.empty()) batch(rng, 0ms);
      if (problem_.empty()) batch(rng, 500ms);  // the last one listens for stragglers
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t packets() const { return packets_; }
  size_t batches() const { return batches_; }
  const std::string& problem() const { return problem_; }

 private:
  void batch(std::mt19937& rng, std::chrono::milliseconds quiet) {
    std::vector<Bytes> pkts;
    for (int i = 0; i < 100; ++i) {
      const size_t size = rng() % 50 == 0 ? 20 + rng() % 65516 : 20 + rng() % 2980;
      pkts.push_back(tunPacket(size, next_++, rng() % 2 == 0, host_));
    }
    const Traffic t = exchange(tun_.peer, pkts, 30s, 32, quiet);
    packets_ += t.received;
    ++batches_;
    if (!t.problem.empty()) problem_ = "host " + std::to_string(host_) + ": " + t.problem;
  }

  uint8_t host_;
  TunSocketPair tun_;
  std::unique_ptr<Subprocess> proc_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  uint32_t next_ = 0;
  std::atomic<size_t> packets_{0}, batches_{0};
  std::string problem_;
};

// Failures seen by the attacking threads, reported by the test's own thread.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() < 20) items_.push_back(std::move(what));
    ++count_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& s : items_) out += s + "\n";
    if (count_ > items_.size()) out += "... " + std::to_string(count_ - items_.size()) + " more\n";
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
  size_t count_ = 0;
};

Bytes frameHeader(uint8_t m0, uint8_t m1, uint32_t id, uint32_t length) {
  Bytes h{m0, m1};
  for (uint32_t v : {id, 0u, length}) {
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(v >> s));
  }
  return h;
}

Bytes scrambledFrame(uint32_t id, const Bytes& payload) {
  Bytes f = frameHeader(0x55, 0x50, id, static_cast<uint32_t>(payload.size()));
  for (uint8_t b : payload) f.push_back(b ^ kScramble);
  return f;
}

// One attacking thread: `count` connections, one attack each, drawn from a seeded schedule.
class Attacker {
 public:
  Attacker(uint16_t port, uint64_t seed, Findings& findings)
      : port_(port), rng_(seed), findings_(findings) {}

  void run(int count) {
    for (int i = 0; i < count; ++i) {
      switch (rng_() % 8) {
        case 0: randomBytes(); break;
        case 1: wrongMagic(); break;
        case 2: oversized(); break;
        case 3: truncated(); break;
        case 4: malformedMessages(); break;
        case 5: wrongTokens(); break;
        case 6: floodWithoutReading(); break;
        default: unknownSessions(); break;
      }
    }
  }

  // A valid frame sent one byte at a time, `gap` apart; its reply must still come.
  void trickle(std::chrono::milliseconds gap) {
    auto c = connect();
    if (!c) return;
    const Bytes frame = scrambledFrame(77, pullMsg(randomSid(), 0xFFFFFFFF, 0, 0, 1500));
    for (uint8_t b : frame) {
      if (!c->sendRaw(Bytes{b})) return fail("trickle: the server closed before the frame was whole");
      std::this_thread::sleep_for(gap);
    }
    expectError(*c, "trickled PULL", "unknown VPN session", 77);
  }

 private:
  void fail(const std::string& what) { findings_.add(what); }

  std::unique_ptr<VpnTestClient> connect() {
    auto c = VpnTestClient::connect("127.0.0.1", port_);
    if (!c) fail("could not connect");
    return c;
  }

  SessionID randomSid() {
    SessionID s;
    for (uint8_t& b : s) b = static_cast<uint8_t>(rng_());
    return s;
  }

  Bytes randomBytes(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  void expectClosedSilently(VpnTestClient& c, const std::string& what) {
    if (!c.closedByPeer(5s)) fail(what + ": the server did not close the connection at once, or answered");
  }

  void expectError(VpnTestClient& c, const std::string& what, const std::string& text, uint32_t id) {
    auto r = c.readResponse(5s);
    if (!r) return fail(what + ": no reply");
    if (r->requestID != id) fail(what + ": reply under another request ID");
    if (!r->isError() || r->errorText() != text) {
      fail(what + ": reply type " + std::to_string(r->type()) + " \"" + r->errorText() +
           "\", want the error \"" + text + "\"");
    }
  }

  void randomBytes() {
    auto c = connect();
    if (!c) return;
    Bytes junk = randomBytes(1 + rng_() % 3000);
    if (junk[0] == 0x55) junk[0] = 0x56;  // never a request magic by chance
    c->sendRaw(junk);
    if (junk.size() >= 14) {
      expectClosedSilently(*c, "random bytes");
    } else {
      c->close(rng_() % 2 == 0);  // a short header: the peer ends it, cleanly or with a reset
    }
  }

  void wrongMagic() {
    auto c = connect();
    if (!c) return;
    static const uint8_t magics[][2] = {{'O', 'K'}, {'P', 'U'}, {0, 0}, {'U', 'Q'}, {0xFF, 0xFF}};
    const auto& m = magics[rng_() % 5];
    Bytes f = frameHeader(m[0], m[1], 1, 17);
    const Bytes body = closeMsg(randomSid());
    f.insert(f.end(), body.begin(), body.end());
    c->sendRaw(f);
    expectClosedSilently(*c, "wrong magic");
  }

  void oversized() {
    auto c = connect();
    if (!c) return;
    static const uint32_t lengths[] = {2097153, 0x7FFFFFFF, 0xFFFFFFFF};
    Bytes f = frameHeader(0x55, 0x50, 1, lengths[rng_() % 3]);
    const Bytes some = randomBytes(rng_() % 200);
    f.insert(f.end(), some.begin(), some.end());
    c->sendRaw(f);
    expectClosedSilently(*c, "oversized length");
  }

  void truncated() {
    auto c = connect();
    if (!c) return;
    const uint32_t length = rng_() % 4 == 0 ? 2097152 : 30 + static_cast<uint32_t>(rng_() % 70000);
    Bytes f = frameHeader(0x55, 0x50, 1, length);
    const size_t cut = rng_() % 3 == 0 ? 1 + rng_() % 13 : 14 + rng_() % length;
    if (cut <= 14) {
      f.resize(cut);
    } else {
      const Bytes body = randomBytes(std::min<size_t>(cut - 14, 1100000));
      f.insert(f.end(), body.begin(), body.end());
    }
    if (!c->sendRaw(f)) fail("truncated frame: the server closed before the frame ended");
    c->close(rng_() % 2 == 0);
  }

  // Valid frames whose messages are not: each gets its error reply and the connection
  // stays open for the next.
  void malformedMessages() {
    auto c = connect();
    if (!c) return;
    const SessionID sid = randomSid();
    Bytes shortOpen(40, 0);
    shortOpen[0] = 0x30;
    Bytes open42(42, 0);
    open42[0] = 0x30;
    Bytes push25 = pushMsg(sid, 0, 0, 1, Bytes{1});
    push25.pop_back();
    Bytes pull28 = pullMsg(sid, 0, 0, 0, 100);
    pull28.pop_back();
    Bytes pull30 = pullMsg(sid, 0, 0, 0, 100);
    pull30.push_back(0);
    Bytes close18 = closeMsg(sid);
    close18.push_back(0);
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{}, kNonVPN},
        {{0x34}, kNonVPN},
        {{0x7F, 'x'}, kNonVPN},
        {shortOpen, "bad VPN OPEN"},
        {open42, "bad VPN OPEN length"},
        {push25, "bad VPN PUSH"},
        {pushMsg(sid, 0, 0, 0, Bytes{1}), "bad VPN PUSH fragment bounds"},
        {pushMsg(sid, 0, 5, 5, Bytes{1}), "bad VPN PUSH fragment bounds"},
        {pull28, "bad VPN PULL"},
        {pull30, "bad VPN PULL"},
        {pullMsg(sid, 0, 0, 0, 0), "bad VPN PULL limit"},
        {close18, "bad VPN CLOSE"},
    };
    uint32_t id = 100;
    for (size_t k = 0; k < 6; ++k) {
      const auto& [payload, text] = cases[rng_() % cases.size()];
      if (!c->sendRequest(++id, payload)) return fail("malformed message: connection closed");
      expectError(*c, "malformed message", text, id);
    }
    // Random messages behind a command byte: an error reply, or CLOSED for a CLOSE, never
    // an answer that grants anything.
    for (int k = 0; k < 6; ++k) {
      Bytes payload = randomBytes(1 + rng_() % 120);
      payload[0] = static_cast<uint8_t>(0x30 + rng_() % 4);
      if (payload[0] == 0x33 && rng_() % 2 == 0) payload.resize(17);
      auto r = c->call(++id, payload);
      if (!r) return fail("random message: no reply");
      const bool closeOk = payload[0] == 0x33 && payload.size() == 17 && isClosedReply(*r);
      if (!r->isError() && !closeOk) {
        fail("random message with command byte " + std::to_string(payload[0]) + ": reply type " +
             std::to_string(r->type()));
      }
    }
  }

  // Requests sent as fast as possible with no reply ever read, then a reset: the replies
  // pile up in the connection, not in the server.
  void floodWithoutReading() {
    auto c = connect();
    if (!c) return;
    Bytes burst;
    for (uint32_t id = 1; id <= 400; ++id) {
      const Bytes f = scrambledFrame(id, id % 2 == 0 ? pullMsg(randomSid(), 0, 0, 0, 100) : Bytes{0x35});
      burst.insert(burst.end(), f.begin(), f.end());
    }
    if (!c->sendRaw(burst)) fail("flood: the server closed the connection");
    c->close(true);
  }

  void wrongTokens() {
    auto c = connect();
    if (!c) return;
    const std::string good(kTestToken);
    std::string flipped = good;
    flipped.back() ^= 1;
    const Bytes random = randomBytes(good.size());
    const std::vector<std::string> tokens = {
        "", good.substr(0, good.size() - 1), good + "x", flipped, std::string(random.begin(), random.end()),
        std::string(4096, 'a'), std::string(65535, good[0])};
    uint32_t id = 200;
    for (int k = 0; k < 4; ++k) {
      const std::string& tok = tokens[rng_() % tokens.size()];
      // The addresses of the legitimate sessions, or others from the address plan; a bad
      // MTU too: the token is judged first.
      const uint8_t host = static_cast<uint8_t>(rng_() % 3 == 0 ? 2 + rng_() % 2 : 20 + rng_() % 200);
      const uint16_t mtu = rng_() % 4 == 0 ? 100 : 1280;
      if (!c->sendRequest(++id, openMsg(randomSid(), tok, v4Host(host), v6Host(host), mtu))) {
        return fail("wrong token: connection closed");
      }
      expectError(*c, "OPEN with a wrong token of " + std::to_string(tok.size()) + " bytes",
                  "authentication failed", id);
    }
  }

  void unknownSessions() {
    auto c = connect();
    if (!c) return;
    uint32_t id = 300;
    for (int k = 0; k < 6; ++k) {
      const SessionID sid = randomSid();
      ++id;
      switch (rng_() % 3) {
        case 0: {
          // A well-formed packet in the name of a legitimate session's address.
          const Bytes pkt = ipv4Packet(v4Host(2), {192, 0, 2, 9}, 100);
          c->sendRequest(id, pushMsg(sid, static_cast<uint32_t>(rng_() % 3), 0, 100, pkt));
          expectError(*c, "PUSH for an unknown session", "unknown VPN session", id);
          break;
        }
        case 1:
          c->sendRequest(id, pullMsg(sid, static_cast<uint32_t>(rng_()), static_cast<uint32_t>(rng_() % 4), 0, 1500));
          expectError(*c, "PULL for an unknown session", "unknown VPN session", id);
          break;
        default: {
          auto r = c->call(id, closeMsg(sid));
          if (!r || !isClosedReply(*r)) fail("CLOSE for an unknown session: no CLOSED");
          break;
        }
      }
    }
  }

  uint16_t port_;
  std::mt19937_64 rng_;
  Findings& findings_;
};

// An authenticated client of its own session (host 9) that tries to reach the others: it
// must get only refusals, and only its own packets back.
void authenticatedNeighbour(uint16_t port, Findings& findings) {
  auto c = VpnTestClient::connect("127.0.0.1", port);
  if (!c) return findings.add("neighbour: could not connect");
  const SessionID sid = newSessionID();
  auto expectText = [&](std::optional<Response> r, const std::string& text, const char* what) {
    if (!r || !r->isError() || r->errorText() != text) {
      findings.add(std::string("neighbour: ") + what + ": " + (r ? r->errorText() : "no reply"));
    }
  };
  auto o = c->call(1, openMsg(sid, kTestToken, v4Host(9), v6Host(9)));
  if (!o || !openedLimit(*o)) return findings.add("neighbour: OPEN refused");
  expectText(c->call(2, openMsg(newSessionID(), kTestToken, v4Host(2), v6Host(77))),
             "client VPN address already in use", "OPEN with another session's address");
  expectText(c->call(3, openMsg(sid, kTestToken, v4Host(3), v6Host(9))), "session address mismatch",
             "OPEN of its own session with another session's address");
  expectText(c->call(4, pushMsg(sid, 0, 0, 80, ipv4Packet(v4Host(2), {192, 0, 2, 1}, 80))),
             "source 10.123.0.2 does not match session address", "PUSH from another session's address");
  expectText(c->call(5, pushMsg(sid, 0, 0, 80, ipv4Packet(v4Host(9), v4Host(3), 80))),
             "destination 10.123.0.3 is blocked; use --allow-private to permit it",
             "PUSH to another session");
  const Bytes own = ipv6Packet(v6Host(9), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 300);
  auto a = c->call(6, pushMsg(sid, 0, 0, 300, own));
  if (!a || !ackOf(*a) || ackOf(*a)->accepted != 300) return findings.add("neighbour: own packet refused");
  auto d = c->call(7, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  if (!d || !dataOf(*d) || dataOf(*d)->piece != own) findings.add("neighbour: did not get its own packet back");
  // Nothing else is queued for it, whatever the other sessions send meanwhile.
  auto e = c->call(8, pullMsg(sid, 0, 1, 0, 1500));
  if (!e || !isEmptyReply(*e)) findings.add("neighbour: got a packet it never sent");
  auto cl = c->call(9, closeMsg(sid));
  if (!cl || !isClosedReply(*cl)) findings.add("neighbour: CLOSE not answered");
}

long statField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + name.size() + 2));
}

// Waits for a STATS line whose conns equals what the legitimate clients hold, counted
// before and after it. The count, or -1 when the two never agree.
long settledConnections(Subprocess& server, uint16_t port, std::vector<LegitClient*> clients,
                        std::string* lastLine) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    auto held = [&] {
      long n = 0;
      for (LegitClient* c : clients) n += establishedConnectionsTo(c->proc().pid(), port);
      return n;
    };
    const long before = held();
    auto line = waitForStdoutAfter(server, server.stdoutText().size(), "[DEBUG] STATS ", 2s);
    const long after = held();
    if (!line) continue;
    *lastLine = *line;
    if (before == after && statField(*line, "conns") == before) return before;
  }
  return -1;
}

TEST(HostileClients, LegitimateSessionsKeepWorkingAndNothingLeaks) {
  // glibc gives each thread that allocates an arena of its own and keeps freed memory in
  // it, so with one io thread per core the server's RSS follows which threads happened to
  // carry the large frames, not what the server holds. One arena makes RSS a measure of the
  // server's own memory.
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                      "--debug-stats-interval=100ms"});
  ::unsetenv("MALLOC_ARENA_MAX");
  ASSERT_TRUE(server);
  const pid_t spid = server.proc->pid();

  LegitClient a(server.port, 2), b(server.port, 3);
  ASSERT_TRUE(a.ready()) << a.proc().stderrText();
  ASSERT_TRUE(b.ready()) << b.proc().stderrText();
  a.start();
  b.start();
  // Warm up, so the buffers of the legitimate traffic are part of the baseline.
  for (int i = 0; i < 100 && (a.batches() < 3 || b.batches() < 3); ++i) std::this_thread::sleep_for(50ms);
  const long rssBefore = rssKiB(spid).value_or(-1);

  Findings findings;
  constexpr int kRounds = 5, kAttackers = 6, kAttacksEach = 150, kTricklers = 3, kHolders = 100;
  std::vector<long> rssAfter;
  const uint64_t seed = 20261221;
  for (int round = 0; round < kRounds; ++round) {
    const size_t packetsBeforeA = a.packets(), packetsBeforeB = b.packets();
    const auto t0 = Clock::now();
    // Connections that sent part of a header and then wait, held through the round.
    std::vector<std::unique_ptr<VpnTestClient>> holders;
    for (int i = 0; i < kHolders; ++i) {
      auto c = VpnTestClient::connect("127.0.0.1", server.port);
      ASSERT_TRUE(c);
      c->sendRaw(Bytes{0x55, 0x50, 0, 0, 0});
      holders.push_back(std::move(c));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttackers; ++i) {
      threads.emplace_back([&, i] {
        Attacker(server.port, seed + 100 * round + i, findings).run(kAttacksEach);
      });
    }
    for (int i = 0; i < kTricklers; ++i) {
      threads.emplace_back([&, i] {
        Attacker(server.port, seed + 1000 + 100 * round + i, findings).trickle(60ms);
      });
    }
    threads.emplace_back([&] { authenticatedNeighbour(server.port, findings); });
    for (auto& t : threads) t.join();
    holders.clear();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_GT(a.packets(), packetsBeforeA) << "session 2 moved nothing during the attack";
    EXPECT_GT(b.packets(), packetsBeforeB) << "session 3 moved nothing during the attack";
    std::string line;
    const long held = settledConnections(*server.proc, server.port, {&a, &b}, &line);
    EXPECT_GE(held, 2) << "the legitimate clients lost their connections";
    EXPECT_NE(held, -1) << "conns never came back to what the legitimate clients hold: " << line;
    rssAfter.push_back(rssKiB(spid).value_or(-1));
    std::printf("round %d: %lld ms, %d attack connections + %d slow senders + %d holders; "
                "legitimate packets so far %zu; conns settled at %ld; RSS %ld KiB\n",
                round + 1, static_cast<long long>(ms.count()), kAttackers * kAttacksEach, kTricklers,
                kHolders, a.packets() + b.packets(), held, rssAfter.back());
  }
  a.stop();
  b.stop();
  EXPECT_EQ(findings.count(), 0u) << findings.text();
  EXPECT_EQ(a.problem(), "");
  EXPECT_EQ(b.problem(), "");

  for (LegitClient* c : {&a, &b}) {
    EXPECT_FALSE(c->proc().wait(0ms)) << "a legitimate client ended: " << c->proc().stderrText();
    EXPECT_EQ(c->proc().stderrText(), "");
  }

  // Sessions: the two clients and the neighbour of each round, and nobody else.
  const std::string out = server.proc->stdoutText();
  std::vector<std::string> opens;
  for (size_t at = out.find("[DEBUG] SESSION OPEN "); at != std::string::npos;
       at = out.find("[DEBUG] SESSION OPEN ", at + 1)) {
    const size_t v4 = out.find(" ipv4=", at) + 6;
    opens.push_back(out.substr(v4, out.find(' ', v4) - v4));
  }
  std::sort(opens.begin(), opens.end());
  std::vector<std::string> want = {"10.123.0.2", "10.123.0.3"};
  want.insert(want.end(), kRounds, "10.123.0.9");
  EXPECT_EQ(opens, want);

  // Memory. A round can make the server hold at most what its attackers have in flight at
  // once: each of the six has one connection at a time with at most one frame buffer of up
  // to 2 MiB (a frame announced at the limit and cut short), and the buffer of its previous
  // connection may not be freed yet when the next one fills: 6 x 2 x 2 MiB = 24 MiB. The
  // hundred holders and the slow senders hold a few bytes each, and the legitimate traffic
  // is in the baseline. Once the round is over the server holds none of it; what may remain
  // is memory the allocator keeps free, at most that peak: so 24 MiB over the baseline.
  // Later rounds do the same again and must reuse that memory. How much the allocator keeps
  // after a round varies by some MiB: the first round often ends lowest (in one run 6.8 MiB,
  // then 10.4 in every later round; in another round 2 ended 4.4 MiB above round 1 and
  // round 3 back below it). So the first round only warms up, and the rest are compared by
  // halves: the lowest of the last two more than 4 MiB above the lowest of the two before
  // shows memory kept per connection, which grows with every round and so shows in each.
  std::printf("server RSS: %ld KiB before, after each round:", rssBefore);
  for (long r : rssAfter) std::printf(" %ld", r);
  std::printf(" KiB; peak %ld KiB\n", peakRssKiB(spid).value_or(-1));
  // The sanitizers' allocators keep freed memory in quarantine, so RSS says nothing there.
#ifdef VX_SANITIZED_BUILD
  std::printf("memory bounds not checked: the sanitizer's allocator holds freed memory back\n");
#else
  ASSERT_GT(rssBefore, 0);
  for (long r : rssAfter) EXPECT_LE(r - rssBefore, 24 * 1024);
  const auto first = rssAfter.begin() + 1;
  const auto half = first + (rssAfter.end() - first) / 2;
  const long earlier = *std::min_element(first, half);
  const long later = *std::min_element(half, rssAfter.end());
  EXPECT_LE(later - earlier, 4 * 1024) << "lowest RSS after the later rounds against the earlier";
#endif

  for (LegitClient* c : {&a, &b}) {
    c->proc().signal(SIGTERM);
    EXPECT_EQ(c->proc().wait(10s).value_or(-1), 0);
  }
  EXPECT_EQ(server.proc->stderrText(), "");
}

}  // namespace
}  // namespace vx::testing
