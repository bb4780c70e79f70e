#include "cmd/vexlortcp-vpn-server/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "internal/protocol/bulk.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using protocol::kNoAck;

// A mock-echo manager, so that every packet the intake accepts shows up in the same
// session's download queue: the upload side can be checked through the download side.
class SessionTest : public ::testing::Test {
 protected:
  // Bounds both a pushed fragment and a pull limit. The 1200-byte packets below therefore travel
  // as 500 + 500 + 200 in both directions.
  static constexpr int64_t kMaxChunk = 500;

  void SetUp() override {
    mgr = vpnManager::newVPNManager(io, {.sink = sink,
                                         .maxChunk = kMaxChunk,
                                         .maxPackets = 64,
                                         .pollWait = 100ms,
                                         .timeout = 300s,
                                         .debug = &stats});
    auto s = mgr->addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
    ASSERT_TRUE(s.ok()) << s.error().message();
    session = *s;
  }

  std::shared_ptr<vpnSession> bareSession(int64_t maxPackets) {
    return vpnSession::newVPNSession({.sid = sidOf(9),
                                      .ipv4 = ip("10.123.0.9"),
                                      .ipv6 = ip("fd7a:5665:786c:6f72::9"),
                                      .mtu = 1280,
                                      .maxChunk = kMaxChunk,
                                      .maxPackets = maxPackets,
                                      .sink = sink,
                                      .debug = &stats});
  }

  Result<PullResult> pull(vpnSession& s, uint32_t ack, uint32_t seq, int64_t offset = 0,
                          int64_t limit = kMaxChunk, Duration wait = 0ms) {
    // Runs the coroutine on io from this thread, so it suits only tests where no other thread has
    // to act during the wait. A run that does not finish becomes an ordinary error, which the
    // callers' ok() checks report.
    auto r = runFor(io, s.pull(ack, seq, offset, limit, wait));
    if (!r) return Error::make("pull did not finish");
    return std::move(*r);
  }

  asio::io_context io;
  debugStats stats;
  // Mock echo, so that every packet the intake accepts shows up in the same session's
  // download queue.
  std::shared_ptr<UploadSink> sink = newEchoSink(false);
  std::unique_ptr<vpnManager> mgr;
  std::shared_ptr<vpnSession> session;
};

// ---- upload reassembly ----

enum class Src { Packet, Garbage, Foreign };

// One push call and its expected outcome. Packet sends the true bytes, Garbage sends 0xEE in their
// place, and Foreign sends a packet whose source address is not the session's.
struct Step {
  uint32_t seq;
  int64_t offset;
  int64_t total;
  int64_t len;
  Src src = Src::Packet;
  int64_t want = 0;         // the count, when err is empty
  std::string err = {};     // the exact error text
};

struct PushCase {
  const char* name;
  // Sets the number the session expects when the steps begin: with 5, packets 0 to 4 are complete
  // and the first step may start packet 5.
  uint32_t prologue;  // whole 60-byte packets 0..prologue-1 completed first
  std::vector<Step> steps;
};

// The packet numbered seq with the given total, as the client would send it.
std::vector<uint8_t> packetFor(uint32_t seq, int64_t total, Src src) {
  const IPAddr from = src == Src::Foreign ? ip("10.123.0.3") : ip("10.123.0.2");
  return ipv4Packet(from, ip("198.18.0.2"), total > 0 ? static_cast<size_t>(total) : 0, -1,
                    static_cast<uint8_t>(seq));
}

// Cuts st.len bytes at st.offset and fills whatever lies outside the packet with 0xEE, so that
// impossible ranges can be sent too. Offset 55 with length 10 in a 60-byte packet gives bytes 55
// to 59 and then five fillers; offset -1 gives one filler first.
std::vector<uint8_t> fragmentOf(const Step& st) {
  auto pkt = packetFor(st.seq, st.total, st.src);
  std::vector<uint8_t> out;
  for (int64_t i = st.offset; i < st.offset + st.len; ++i) {
    const bool inside = i >= 0 && i < static_cast<int64_t>(pkt.size());
    out.push_back(st.src == Src::Garbage || !inside ? 0xEE : pkt[static_cast<size_t>(i)]);
  }
  return out;
}

// Steps of a case share one session, so each step depends on the state the earlier ones left. A
// refused step must leave that state alone, which is why most cases go on with a valid fragment
// after the faults. The exception is a packet refused by the intake: its collected bytes are
// discarded and the same number is expected again.
TEST_F(SessionTest, PushStateMachine) {
  // Covers two situations: bytes that differ from those held, and a fragment that overlaps held
  // data but runs past its end. With 1000 bytes held, offset 900 and length 200 would reach 1100
  // and is refused, although its first 100 bytes match.
  const std::string mismatch = "retry fragment does not match accepted data";
  // This check comes before the sequence number is considered. After packet 0 is complete, a
  // fragment of it with total 0, or with 61 bytes for a total of 60, gets this error and not the
  // answer for a completed packet.
  const std::string invalid = "invalid packet fragment";
  // A retry inside the current packet returns the bytes held so far, not the end of the retried
  // fragment: with 1000 held, resending 0 to 500 returns 1000. For the last completed packet
  // neither contents nor total are compared; the recorded total comes back, so a retry of packet 5
  // claiming 60 bytes still gets 1200.
  const std::vector<PushCase> cases = {
      {"a new session wants number 0 first",
       0,
       {{1, 0, 60, 60, Src::Packet, 0, "upload sequence 1 expected 0"},
        {0, 0, 60, 60, Src::Packet, 60},
        {2, 0, 60, 60, Src::Packet, 0, "upload sequence 2 expected 1"},
        {1, 0, 60, 60, Src::Packet, 60}}},
      {"three fragments count up to the total",
       0,
       {{0, 0, 1200, 500, Src::Packet, 500},
        {0, 500, 1200, 500, Src::Packet, 1000},
        {0, 1000, 1200, 200, Src::Packet, 1200}}},
      {"retries and faults inside a packet change nothing",
       0,
       {{0, 0, 1200, 500, Src::Packet, 500},
        {0, 500, 1200, 500, Src::Packet, 1000},
        {0, 500, 1200, 500, Src::Packet, 1000},
        {0, 0, 1200, 500, Src::Packet, 1000},
        {0, 500, 1200, 500, Src::Garbage, 0, mismatch},
        {0, 900, 1200, 200, Src::Packet, 0, mismatch},  // matching overlap, reaches past
        {0, 1100, 1200, 100, Src::Packet, 0, "fragment offset 1100 expected 1000"},
        {0, 1000, 1300, 100, Src::Packet, 0, "packet fragment metadata changed"},
        {0, 1000, 1200, 200, Src::Packet, 1200}}},
      {"a packet starts at offset 0",
       0,
       {{0, 500, 1200, 500, Src::Packet, 0, "first fragment offset must be zero"},
        {0, 0, 1200, 500, Src::Packet, 500}}},
      {"the last completed packet is answered, never taken twice",
       5,
       {{5, 0, 1200, 500, Src::Packet, 500},
        {5, 500, 1200, 500, Src::Packet, 1000},
        {5, 1000, 1200, 200, Src::Packet, 1200},
        {5, 700, 1200, 100, Src::Garbage, 1200},
        {5, 0, 60, 60, Src::Packet, 1200},
        {4, 0, 60, 60, Src::Packet, 0, "old upload sequence 4"},
        {6, 0, 60, 60, Src::Packet, 60}}},
      {"fragment length is bounded by maxChunk",
       0,
       {{0, 0, 1200, 501, Src::Packet, 0, invalid}, {0, 0, 1200, 500, Src::Packet, 500}}},
      {"invalid fragments are refused before anything else",
       1,
       {{0, 0, 0, 10, Src::Packet, 0, invalid},
        {1, 0, 65536, 100, Src::Packet, 0, invalid},
        {1, 0, 60, 0, Src::Packet, 0, invalid},
        {1, -1, 60, 10, Src::Packet, 0, invalid},
        {1, 55, 60, 10, Src::Packet, 0, invalid},
        {0, 0, 60, 61, Src::Packet, 0, invalid},
        {1, 0, 60, 60, Src::Packet, 60}}},
      {"a packet the intake refuses is expected again from offset 0",
       7,
       {{7, 0, 1200, 500, Src::Foreign, 500},
        {7, 500, 1200, 500, Src::Foreign, 1000},
        {7, 1000, 1200, 200, Src::Foreign, 0, "source 10.123.0.3 does not match session address"},
        {8, 0, 60, 60, Src::Packet, 0, "upload sequence 8 expected 7"},
        {7, 500, 1200, 500, Src::Packet, 0, "first fragment offset must be zero"},
        {7, 0, 1200, 500, Src::Packet, 500},
        {7, 500, 1200, 500, Src::Packet, 1000},
        {7, 1000, 1200, 200, Src::Packet, 1200},
        {8, 0, 60, 60, Src::Packet, 60}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh manager and session per case
    struct Done {
      uint32_t seq;
      int64_t total;
    };
    // The packets the download queue should hold, oldest first; the index is the download number
    // each echo should have received.
    std::vector<Done> completed;
    for (uint32_t seq = 0; seq < c.prologue; ++seq) {
      auto pkt = packetFor(seq, 60, Src::Packet);
      auto r = session->push(seq, 0, 60, pkt);
      ASSERT_TRUE(r.ok()) << r.error().message();
      completed.push_back({seq, 60});
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      auto frag = fragmentOf(st);
      auto r = session->push(st.seq, st.offset, st.total, frag);
      if (!st.err.empty()) {
        ASSERT_FALSE(r.ok()) << "count " << *r;
        EXPECT_EQ(r.error().message(), st.err);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, st.want);
      // A retry of the completed packet also returns its full total, so the count alone does not
      // prove a new completion. Pushing 100 bytes at 700 of packet 5 returns 1200 again, and the
      // comparison with the last recorded number keeps it from being listed twice.
      if (*r == st.total && (completed.empty() || completed.back().seq != st.seq)) {
        completed.push_back({st.seq, st.total});
      }
    }
    // Every completed packet reached the intake exactly once, whole, in upload order.
    uint64_t bytes = 0;
    for (uint32_t k = 0; k < completed.size(); ++k) {
      auto r = pull(*session, kNoAck, k, 0, kMaxChunk);
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The expectation is built from the true bytes even for cases that sent garbage or foreign
      // packets, so any such byte that got into the buffer shows up here.
      auto want = packetFor(completed[k].seq, completed[k].total, Src::Packet);
      ASSERT_EQ(r->total, completed[k].total);
      std::vector<uint8_t> got = r->piece;
      // Fetches the rest piece by piece, each time from the end of what has arrived: a 1200-byte
      // packet is read at offsets 0, 500 and 1000. No pull acknowledges anything, so the packet
      // stays queued between pieces.
      while (static_cast<int64_t>(got.size()) < r->total) {
        auto more = pull(*session, kNoAck, k, static_cast<int64_t>(got.size()), kMaxChunk);
        ASSERT_TRUE(more.ok()) << more.error().message();
        got.insert(got.end(), more->piece.begin(), more->piece.end());
      }
      EXPECT_EQ(got, want) << "packet " << k;
      bytes += static_cast<uint64_t>(completed[k].total);
    }
    // The number after the last expected packet must be absent; a packet delivered twice to the
    // intake would appear here.
    auto none = pull(*session, kNoAck, static_cast<uint32_t>(completed.size()));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty);
    EXPECT_EQ(stats.upPackets.load(), completed.size());
    EXPECT_EQ(stats.upBytes.load(), bytes);
    // SetUp replaces the manager and session but not stats, so the counters must return to zero
    // before the next case compares them.
    stats.upPackets = 0;
    stats.upBytes = 0;
  }
}

// Checks which pushes move lastSeen, the time the expiry sweep reads. Resending part of an
// unfinished packet does not count as activity, while a retry of the completed packet does.
TEST_F(SessionTest, ActivityIsRefreshedOnlyByProgress) {
  auto seen = [&] {
    Clock::time_point t;
    bool closed = false;
    session->activity(&t, &closed);
    return t;
  };
  auto pkt = packetFor(0, 1000, Src::Packet);
  std::span<const uint8_t> all(pkt);
  ASSERT_TRUE(session->push(0, 0, 1000, all.subspan(0, 500)).ok());

  struct Probe {
    const char* name;
    uint32_t seq;
    int64_t offset;
    int64_t total;
    std::span<const uint8_t> data;
    bool refreshes;
  };
  const uint8_t junk[10] = {1};
  // The order is part of the test. 500 bytes are held at the start, the first three probes leave
  // that unchanged, the next two bring it to 800 and then 1000, and only then can the last probe
  // meet a completed packet.
  const std::vector<Probe> probes = {
      {"retry inside the packet", 0, 0, 1000, all.subspan(0, 500), false},
      {"error", 3, 0, 1000, all.subspan(0, 10), false},
      {"invalid fragment", 0, 0, 0, std::span<const uint8_t>(junk), false},
      {"next fragment", 0, 500, 1000, all.subspan(500, 300), true},
      {"completing fragment", 0, 800, 1000, all.subspan(800, 200), true},
      {"retry of the completed packet", 0, 0, 1000, all.subspan(0, 10), true},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    const auto before = seen();
    // Lets the clock move on, so that a refresh gives a strictly later time and an equal time
    // means there was none.
    std::this_thread::sleep_for(2ms);
    (void)session->push(p.seq, p.offset, p.total, p.data);
    EXPECT_EQ(seen() > before, p.refreshes);
  }
}

TEST_F(SessionTest, PacketLinesForUploadAndQueue) {
  stats.packets = true;
  auto pkt = packetFor(0, 60, Src::Packet);
  StdoutCapture out;
  auto r = session->push(0, 0, 60, pkt);
  // Complete in a single fragment and correctly numbered, so it gets as far as the intake and is
  // refused there for its source address.
  auto refused = session->push(1, 0, 60, packetFor(1, 60, Src::Foreign));
  const std::string text = out.text();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(refused.ok());
  // The echo is queued inside the intake, before the upload is counted; a refused packet
  // prints nothing.
  EXPECT_EQ(text,
            "[PACKET] QUEUE sid=01000000 seq=0 bytes=60\n"
            "[PACKET] UP sid=01000000 seq=0 bytes=60\n");
}

// ---- download queue ----

TEST_F(SessionTest, EnqueueNumbersCopiesAndRefuses) {
  auto s = bareSession(2);
  // 65535 bytes is the largest packet the queue takes, and big is one byte over it.
  std::vector<uint8_t> big(65536, 0x45), max(65535, 0x45), empty;
  EXPECT_FALSE(s->enqueue(empty));
  EXPECT_FALSE(s->enqueue(big));
  // Refusals for size are not drops: the counter is reserved for packets that found the queue
  // full.
  EXPECT_EQ(stats.dropped.load(), 0u);
  EXPECT_EQ(stats.downPackets.load(), 0u);

  std::vector<uint8_t> a(100, 0xAA);
  EXPECT_TRUE(s->enqueue(a));
  a.assign(100, 0x11);  // the queue holds its own copy
  EXPECT_TRUE(s->enqueue(max));
  EXPECT_FALSE(s->enqueue(a));  // full: counted, takes no number
  EXPECT_EQ(stats.dropped.load(), 1u);
  EXPECT_EQ(stats.downPackets.load(), 2u);
  EXPECT_EQ(stats.downBytes.load(), 100u + 65535u);

  auto first = pull(*s, kNoAck, 0, 0, 100);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->piece, std::vector<uint8_t>(100, 0xAA));

  // Acknowledging 0 frees a slot; the next packet gets number 2.
  auto second = pull(*s, 0, 1, 0, 10);
  ASSERT_TRUE(second.ok());
  // total is the length of the whole packet, although the limit let only 10 bytes through.
  EXPECT_EQ(second->total, 65535);
  EXPECT_TRUE(s->enqueue(a));
  auto third = pull(*s, 1, 2, 0, 100);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->piece, a);

  // The last pull acknowledged packet 1, so just packet 2 is queued and one of the two slots is
  // free. The refusal that follows can therefore only come from the close.
  s->close();
  EXPECT_FALSE(s->enqueue(a));
  EXPECT_EQ(stats.dropped.load(), 1u);  // a closed session does not count as full
}

TEST_F(SessionTest, ZeroCapacityRefusesAndCountsEverything) {
  auto s = bareSession(0);
  std::vector<uint8_t> p(20, 0x45);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->enqueue(p));
  EXPECT_EQ(stats.dropped.load(), 3u);
  EXPECT_EQ(stats.downPackets.load(), 0u);
}

TEST_F(SessionTest, PullPiecesAndErrors) {
  std::vector<uint8_t> pkt(1500);
  // The values repeat only after 256 bytes, so a piece cut at a slightly wrong offset does not
  // compare equal.
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(session->enqueue(pkt));
  auto slice = [&](size_t from, size_t n) {
    return std::vector<uint8_t>(pkt.begin() + from, pkt.begin() + from + n);
  };

  struct Case {
    const char* name;
    int64_t offset;
    int64_t limit;
    std::vector<uint8_t> piece;
    std::string err;
  };
  // A limit above maxChunk is refused, not reduced, whereas a piece that would pass the end of the
  // packet is shortened: at offset 1499 one byte is left, whatever the limit. An offset equal to
  // the length is already an error, so an empty piece is not used to mark the end.
  const std::vector<Case> cases = {
      {"first piece", 0, 400, slice(0, 400), ""},
      {"piece cut by the limit", 1000, 300, slice(1000, 300), ""},
      {"last piece cut by the end", 1000, 500, slice(1000, 500), ""},
      {"one byte at the end", 1499, 500, slice(1499, 1), ""},
      {"offset at the end", 1500, 100, {}, "pull offset beyond packet"},
      {"offset past the end", 4000, 100, {}, "pull offset beyond packet"},
      {"negative offset", -1, 100, {}, "invalid pull"},
      {"zero limit", 0, 0, {}, "invalid pull"},
      {"negative limit", 0, -5, {}, "invalid pull"},
      {"limit above maxChunk", 0, kMaxChunk + 1, {}, "invalid pull"},
      {"limit of exactly maxChunk", 0, kMaxChunk, slice(0, kMaxChunk), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pull(*session, kNoAck, 0, c.offset, c.limit, 0ms);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->empty);
    EXPECT_EQ(r->total, 1500);
    EXPECT_EQ(r->piece, c.piece);
  }
  // Serving pieces never removes the packet; acknowledging it does.
  EXPECT_TRUE(pull(*session, kNoAck, 0).ok());
  // Acknowledges packet 0 and asks for it in the same call. The acknowledgement is applied before
  // the lookup, so the result is empty.
  auto gone = pull(*session, 0, 0);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty);
}

TEST_F(SessionTest, AcknowledgementDropsEveryPacketUpToIt) {
  struct Case {
    const char* name;
    uint32_t ack;
    std::vector<uint32_t> left;  // of packets 0..5
  };
  const std::vector<Case> cases = {
      {"nothing acknowledged", kNoAck, {0, 1, 2, 3, 4, 5}},
      {"up to 3", 3, {4, 5}},
      {"up to 0", 0, {1, 2, 3, 4, 5}},
      {"beyond the queue", 100, {}},
      // Compared around the circle of 32-bit numbers: an ack reaches back half of it, and
      // the numbers just before the wrap come before 0.
      {"half the circle ahead", 0x7FFFFFFFu, {}},
      {"just before the wrap", 0xFFFFFFFEu, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bareSession(16);
    std::vector<uint8_t> p(10, 0x45);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->enqueue(p));
    // Ask for a number that is not queued, so the call only drops.
    auto r = pull(*s, c.ack, 1000, 0, 10, 0ms);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty);
    std::vector<uint32_t> left;
    for (uint32_t n = 0; n < 6; ++n) {
      auto q = pull(*s, kNoAck, n, 0, 10, 0ms);
      ASSERT_TRUE(q.ok());
      if (!q->empty) left.push_back(n);
    }
    EXPECT_EQ(left, c.left);
  }
}

// ---- the long poll ----

TEST_F(SessionTest, WaitEndsEmptyAtTheDeadline) {
  struct Case {
    Duration wait;
    Duration atLeast;
  };
  // A negative wait must behave like zero. Running out of time is a successful result marked
  // empty, not an error.
  for (const Case c : {Case{0ms, 0ms}, Case{-5ms, 0ms}, Case{60ms, 60ms}}) {
    SCOPED_TRACE(formatDuration(c.wait));
    const auto start = Clock::now();
    auto r = pull(*session, kNoAck, 0, 0, 100, c.wait);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->empty);
    EXPECT_TRUE(r->piece.empty());
    EXPECT_EQ(r->total, 0);
    EXPECT_GE(took, c.atLeast);
    // The second of slack is for a busy machine; only the lower bound is meant to be exact.
    EXPECT_LT(took, c.atLeast + 1s);
  }
}

// The io_context runs on several threads and every pull on its own strand, as in the
// server; enqueue and close come from plain threads.
class MultiThreadedPoll : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Without the guard, run() would return as soon as there was no work, and the threads could be
    // gone before the first pull is spawned.
    work.emplace(io.get_executor());
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads must be joined before the base fixture's io and session are destroyed, and a
  // std::thread destroyed while still joinable ends the process. stop() makes run() return even if
  // a pull is still waiting.
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Starts a pull without blocking the test thread. The strand keeps the coroutine and the
  // handlers posted to its executor from running at the same time on different threads. The lambda
  // holds the session and the promise by shared_ptr, and co_spawn keeps the lambda as long as the
  // coroutine runs.
  std::future<Result<PullResult>> startPull(uint32_t ack, uint32_t seq, Duration wait) {
    auto promise = std::make_shared<std::promise<Result<PullResult>>>();
    auto fut = promise->get_future();
    asio::co_spawn(
        asio::make_strand(io),
        [s = session, ack, seq, wait, promise]() -> asio::awaitable<void> {
          promise->set_value(co_await s->pull(ack, seq, 0, 100, wait));
        },
        asio::detached);
    return fut;
  }
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

TEST_F(MultiThreadedPoll, EnqueueFromAnotherThreadWakesTheWaiter) {
  const auto start = Clock::now();
  auto fut = startPull(kNoAck, 0, 10s);
  // Gives the pull time to start waiting. If it has not, it finds the packet at its first look and
  // the test still passes.
  std::this_thread::sleep_for(50ms);
  std::vector<uint8_t> p(60, 0x45);
  std::thread([&] { session->enqueue(p); }).join();
  // Well below the 10 s wait, so a pull that was not woken and only looked again at its deadline
  // fails here.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->piece, p);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(MultiThreadedPoll, WakeUpsDoNotExtendTheDeadline) {
  // Packets for other numbers keep firing the signal; the wait still ends on time.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    std::vector<uint8_t> p(20, 0x45);
    for (int i = 0; i < 150 && !stop; ++i) {
      session->enqueue(p);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = Clock::now();
  // The noise thread queues at most 150 packets, so number 1000 is never reached and the pull can
  // end only through its deadline.
  auto fut = startPull(kNoAck, 1000, 200ms);
  // Stored, not asserted at once: a failed ASSERT would return while noise is still joinable, and
  // its destructor would end the process.
  const bool ready = fut.wait_for(1s) == std::future_status::ready;
  const auto took = Clock::now() - start;
  stop = true;
  noise.join();
  ASSERT_TRUE(ready);
  auto r = fut.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty);
  EXPECT_GE(took, 200ms);
}

// At most PullWaiters::kMaxWaiting pulls wait registered on one session; one more waits out
// its poll wait and then gets what a registered pull would have got: its packet, queued
// meanwhile, or the closed-connection error.
TEST_F(MultiThreadedPoll, PullsBeyondTheCapGetTheirReplyAfterThePollWait) {
  std::vector<std::future<Result<PullResult>>> full;
  for (size_t i = 0; i < PullWaiters::kMaxWaiting; ++i) full.push_back(startPull(kNoAck, 1000, 10s));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  auto beyond = startPull(kNoAck, 0, 300ms);
  auto beyondClosed = startPull(kNoAck, 7, 1s);  // still waiting at the close below
  std::this_thread::sleep_for(50ms);
  std::vector<uint8_t> p(60, 0x45);
  std::thread([&] { session->enqueue(p); }).join();
  EXPECT_EQ(beyond.wait_for(100ms), std::future_status::timeout) << "not woken by its packet";
  ASSERT_EQ(beyond.wait_for(3s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 300ms);
  auto r = beyond.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->piece, p) << "DATA after the poll wait, not EMPTY";

  session->close();
  for (auto& f : full) {
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "a registered pull was not woken";
    EXPECT_TRUE(f.get().error().is(ErrKind::ClosedConnection));
  }
  ASSERT_EQ(beyondClosed.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(beyondClosed.get().error().is(ErrKind::ClosedConnection));
}

// A batch PULL waits registered for its `from` like a PULL, within the same cap: only the
// packet of its number wakes it, and with the cap filled by batch pulls a PULL beyond it is
// not woken by its packet.
TEST_F(MultiThreadedPoll, BatchPullsWaitForTheirNumberWithinTheCap) {
  using BatchResult = Result<vpnSession::BatchPullResult>;
  auto startBatch = [&](uint32_t from, Duration wait) {
    auto promise = std::make_shared<std::promise<BatchResult>>();
    auto fut = promise->get_future();
    asio::co_spawn(
        asio::make_strand(io),
        [s = session, from, wait, promise]() -> asio::awaitable<void> {
          promise->set_value(co_await s->pullBatch(kNoAck, from, 100000, wait));
        },
        asio::detached);
    return fut;
  };
  std::vector<std::future<BatchResult>> full;
  for (size_t i = 0; i + 1 < PullWaiters::kMaxWaiting; ++i) full.push_back(startBatch(1000, 10s));
  auto forOne = startBatch(1, 10s);
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  auto beyond = startPull(kNoAck, 0, 300ms);
  std::this_thread::sleep_for(50ms);
  const std::vector<uint8_t> p0(60, 0x45), p1(70, 0x46);
  std::thread([&] { session->enqueue(p0); }).join();
  EXPECT_EQ(forOne.wait_for(100ms), std::future_status::timeout) << "woken by packet 0";
  EXPECT_EQ(beyond.wait_for(0ms), std::future_status::timeout) << "a pull beyond the cap woken";
  std::thread([&] { session->enqueue(p1); }).join();
  ASSERT_EQ(forOne.wait_for(1s), std::future_status::ready) << "not woken by its packet";
  BatchResult one = forOne.get();
  ASSERT_TRUE(one.ok()) << one.error().message();
  Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData(one->payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, 1u);
  ASSERT_EQ(d->packets.size(), 1u);
  ASSERT_EQ(beyond.wait_for(3s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 300ms);
  auto r = beyond.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->piece, p0) << "DATA after the poll wait, not EMPTY";

  session->close();
  for (auto& f : full) {
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << "a batch pull was not woken";
    BatchResult b = f.get();
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().is(ErrKind::ClosedConnection));
  }
}

// Four pulls wait together, two of them for the same number, so both a shared number and different
// numbers are covered by one close.
TEST_F(MultiThreadedPoll, CloseWakesEveryWaiter) {
  const auto start = Clock::now();
  auto served = startPull(kNoAck, 0, 10s);
  auto a = startPull(kNoAck, 1, 10s);
  auto b = startPull(kNoAck, 1, 10s);
  auto c = startPull(kNoAck, 2, 10s);
  std::this_thread::sleep_for(50ms);
  std::vector<uint8_t> p(60, 0x45);
  std::thread([&] {
    // The close follows at once, so the first waiter may not look until the session is closed. It
    // must get the packet even then, which requires the queue to be checked before the closed
    // flag.
    session->enqueue(p);
    session->close();
  }).join();

  ASSERT_EQ(served.wait_for(3s), std::future_status::ready);
  auto r = served.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->piece, p);
  for (auto* f : {&a, &b, &c}) {
    ASSERT_EQ(f->wait_for(3s), std::future_status::ready);
    auto e = f->get();
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(ErrKind::ClosedConnection));
    EXPECT_EQ(e.error().message(), "use of closed network connection");
  }
  EXPECT_LT(Clock::now() - start, 3s);

  // Closed: what is queued is still served, anything else fails at once instead of waiting.
  auto again = startPull(kNoAck, 0, 10s);
  ASSERT_EQ(again.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(again.get().ok());
  // Number 5 was never queued, so its 10 s wait must be cut short by the closed state alone.
  auto never = startPull(kNoAck, 5, 10s);
  ASSERT_EQ(never.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(never.get().error().is(ErrKind::ClosedConnection));
  session->close();  // a second close does nothing
}


// ---- the bulk extension: batched upload and download ----

using protocol::Bytes;

namespace vxbulk {

using protocol::ByteView;

// A packet of a batch for bareSession: one the intake takes, or one from a foreign source that it refuses.
Bytes batchPacket(uint8_t tag, bool foreign = false) {
  return ipv4Packet(foreign ? ip("10.123.0.3") : ip("10.123.0.9"), ip("198.18.0.2"), 60 + tag, -1,
                    tag);
}

struct BatchStep {
  uint32_t first;
  std::vector<Bytes> packets;
  uint32_t next = 0;          // the next expected number afterwards, when err is empty
  int64_t refused = 0;
  std::string refusal = {};   // the first refusal's text
  std::string err = {};
};

}  // namespace vxbulk

TEST_F(SessionTest, BatchedUploadExactlyOnce) {
  using namespace vxbulk;
  const std::string foreign = "source 10.123.0.3 does not match session address";
  struct Case {
    const char* name;
    uint32_t startAt;  // the session's first expected number
    std::vector<BatchStep> steps;
    std::vector<uint8_t> echoed;  // tags of the packets that reached the sink, in order
  };
  const std::vector<Case> cases = {
      {"a resent batch and one overlapping the expected number: the known ones are skipped",
       0,
       {{0, {batchPacket(0), batchPacket(1), batchPacket(2)}, 3},
        {0, {batchPacket(0), batchPacket(1), batchPacket(2)}, 3},
        {1, {batchPacket(1), batchPacket(2), batchPacket(3), batchPacket(4)}, 5}},
       {0, 1, 2, 3, 4}},
      {"a gap is refused and applies nothing",
       0,
       {{0, {batchPacket(0)}, 1},
        {2, {batchPacket(2), batchPacket(3)}, 0, 0, "", "upload sequence 2 expected 1"},
        {1, {batchPacket(1)}, 2}},
       {0, 1}},
      {"a refused packet uses its number; the packets behind it stay valid",
       0,
       {{0, {batchPacket(0), batchPacket(1, true), batchPacket(2), batchPacket(3, true)}, 4, 2,
         foreign},
        {4, {batchPacket(4)}, 5},
        // A resend of the whole first batch does not refuse (or echo) anything again.
        {0, {batchPacket(0), batchPacket(1, true), batchPacket(2), batchPacket(3, true)}, 5}},
       {0, 2, 4}},
      {"across the wrap after 0xFFFFFFFF",
       0xFFFFFFFE,
       {{0xFFFFFFFE, {batchPacket(0), batchPacket(1), batchPacket(2)}, 1},
        {0xFFFFFFFF, {batchPacket(1), batchPacket(2), batchPacket(3)}, 2},
        {3, {batchPacket(5)}, 0, 0, "", "upload sequence 3 expected 2"}},
       {0, 1, 2, 3}},
      {"numbers just before the expected one across the wrap are resends",
       1,
       {{0xFFFFFFFF, {batchPacket(7), batchPacket(8), batchPacket(9)}, 2}},
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bareSession(64);
    s->startSequencesAtForTest(c.startAt, 0);
    for (const BatchStep& st : c.steps) {
      std::vector<ByteView> views(st.packets.begin(), st.packets.end());
      Result<vpnSession::BatchPushResult> r = s->pushBatch(st.first, views);
      if (!st.err.empty()) {
        EXPECT_EQ(r.ok() ? "(ok)" : r.error().message(), st.err);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->next, st.next);
      EXPECT_EQ(r->refused, st.refused);
      EXPECT_EQ(r->firstRefusal, st.refusal);
    }
    // The echo sink queued what it accepted: each packet once, in upload order.
    auto got = runFor(io, s->pullBatch(kNoAck, 0, 0xFFFFFFFF, 0ms));
    ASSERT_TRUE(got && got->ok());
    std::vector<uint8_t> tags;
    if (!(*got)->payload.empty()) {
      Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((*got)->payload);
      ASSERT_TRUE(d.ok()) << d.error().message();
      for (ByteView p : d->packets) tags.push_back(static_cast<uint8_t>(p.size() - 60));
    }
    EXPECT_EQ(tags, c.echoed);
  }
}

TEST_F(SessionTest, BatchedDownloadBudgetsAcksAndWaits) {
  using vxbulk::batchPacket;
  auto s = bareSession(64);
  auto batch = [&](uint32_t ack, uint32_t from, uint32_t budget, Duration wait = 0ms) {
    auto r = runFor(io, s->pullBatch(ack, from, budget, wait));
    EXPECT_TRUE(r && r->ok());
    std::pair<uint32_t, std::vector<size_t>> out{0, {}};
    if (!r || !r->ok() || (*r)->payload.empty()) return out;
    Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((*r)->payload);
    EXPECT_TRUE(d.ok());
    if (!d) return out;
    out.first = d->first;
    for (auto p : d->packets) out.second.push_back(p.size());
    return out;
  };
  using Sizes = std::vector<size_t>;
  const Bytes p100(100, 1), p200(200, 2), p300(300, 3);
  ASSERT_TRUE(s->enqueue(p100));
  ASSERT_TRUE(s->enqueue(p200));
  ASSERT_TRUE(s->enqueue(p300));
  // Whole packets up to the budget, always at least the first.
  EXPECT_EQ(batch(kNoAck, 0, 299), std::make_pair(0u, Sizes{100}));
  EXPECT_EQ(batch(kNoAck, 0, 300), std::make_pair(0u, Sizes{100, 200}));
  EXPECT_EQ(batch(kNoAck, 0, 1), std::make_pair(0u, Sizes{100}));
  EXPECT_EQ(batch(kNoAck, 1, 1000), std::make_pair(1u, Sizes{200, 300}));
  // Packets stay until acknowledged; an ack is cumulative.
  EXPECT_EQ(batch(kNoAck, 0, 1000), std::make_pair(0u, Sizes{100, 200, 300}));
  EXPECT_EQ(batch(1, 2, 1000), std::make_pair(2u, Sizes{300}));
  EXPECT_EQ(batch(kNoAck, 0, 1000).second, Sizes{});  // 0 and 1 are gone: EMPTY
  // A packet queued while the request waits answers it at once.
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](const std::error_code&) { s->enqueue(p100); });
  const auto t0 = Clock::now();
  EXPECT_EQ(batch(2, 3, 1000, 5s), std::make_pair(3u, Sizes{100}));
  EXPECT_LT(Clock::now() - t0, 2s);
  // A closed session still serves what it holds, and never waits.
  s->close();
  EXPECT_EQ(batch(kNoAck, 3, 1000, 5s), std::make_pair(3u, Sizes{100}));
  auto closedPull = runFor(io, s->pullBatch(3, 4, 1000, 5s));
  ASSERT_TRUE(closedPull);
  EXPECT_EQ(closedPull->ok() ? "(ok)" : closedPull->error().message(),
            "use of closed network connection");
}

// However large the budget, a reply stops at the frame limit and at a 160th of the queue
// (at least 8 packets), so that the replies to a client's pipeline of 128 requests, each
// sent with the acknowledgement of before the ones ahead of it were answered, never hold
// more than four fifths of the queue.
TEST_F(SessionTest, BatchedDownloadRepliesStopAtTheFrameLimitAndAShareOfTheQueue) {
  struct Case {
    int64_t queue;
    size_t size, queued, want;
  } cases[] = {
      {2048, 100, 100, 12},     // a 160th of the default queue
      {64, 100, 40, 8},         // at least 8
      {16384, 100, 300, 102},   // a larger queue, larger replies
      {16384, 65535, 40, 31},   // a 32nd would pass 2 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "queue " << c.queue << ", " << c.queued << " of "
                                    << c.size << " bytes");
    auto s = bareSession(c.queue);
    const Bytes p(c.size, 7);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(s->enqueue(p));
    auto r = runFor(io, s->pullBatch(kNoAck, 0, 0xFFFFFFFF, 0ms));
    ASSERT_TRUE(r && r->ok());
    EXPECT_LE((*r)->payload.size(), protocol::kMaxFramePayload);
    Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((*r)->payload);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->packets.size(), c.want);
    EXPECT_EQ((*r)->end, c.want);
  }
}

TEST_F(SessionTest, BatchedDownloadAcrossTheWrap) {
  auto s = bareSession(40);
  s->startSequencesAtForTest(0, 0xFFFFFFFE);
  const Bytes big(65535, 7);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->enqueue(big));
  auto r = runFor(io, s->pullBatch(kNoAck, 0xFFFFFFFE, 0xFFFFFFFF, 0ms));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->end, 0xFFFFFFFEu + 8u);
  Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((*r)->payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, 0xFFFFFFFEu);
  EXPECT_EQ(d->packets.size(), 8u);
  // Acknowledging number 0 drops 0xFFFFFFFE, 0xFFFFFFFF and 0, whatever the map's order.
  r = runFor(io, s->pullBatch(0, 1, 1, 0ms));
  ASSERT_TRUE(r && r->ok());
  d = protocol::ParseVPNBatchData((*r)->payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, 1u);
  // Room again for exactly the three that left the full queue.
  EXPECT_TRUE(s->enqueue(big));
  EXPECT_TRUE(s->enqueue(big));
  EXPECT_TRUE(s->enqueue(big));
  EXPECT_FALSE(s->enqueue(big));
  auto old = runFor(io, s->pullBatch(kNoAck, 0xFFFFFFFF, 1, 0ms));
  ASSERT_TRUE(old && old->ok());
  EXPECT_TRUE((*old)->payload.empty());
}

}  // namespace
}  // namespace vx::server
