// One server session driven by random PUSH, PULL, PUSH BATCH and PULL BATCH steps (and
// return packets queued in between, a pull that waits for its packet, a close), with both
// sequence series starting near the wrap after 0xFFFFFFFF, near the sign bit or at 0. A
// model that counts packets in 64 bits, and so never wraps, says what must happen:
//   - every upload reaches the sink once, in order, and nothing else does;
//   - every download packet is handed out whole, in order, with the bytes it was queued
//     with, and a retried piece is the same piece again;
//   - the queue refuses a packet exactly when it is full (or the byte budget spent, or the
//     session closed), so nothing is lost while the traffic stays within its bounds;
//   - the bytes the queue holds always match what the model holds.
// The client side follows our clients' rules: each request acknowledges the packet before
// the one it asks for, or an older one (a pipelined request sent before the last reply).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "fuzz/fuzz_check.h"
#include "internal/protocol/bulk.h"

using namespace vx;
using namespace vx::server;
using protocol::Bytes;
using protocol::ByteView;

namespace {

constexpr uint8_t kOwnV4[4] = {10, 123, 0, 9};
constexpr uint8_t kForeignV4[4] = {10, 123, 0, 3};

uint32_t mix(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>((x ^ (x >> 29)) >> 7);
}

// Return packet i: 8 to 207 bytes, its index in the first eight.
Bytes downPacket(uint64_t i) {
  Bytes p(8 + mix(i) % 200);
  for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k < 8 ? i >> (8 * k) : i + k * 13);
  return p;
}

// Upload i: an IPv4 packet of 28 to 227 bytes from the session's address (or a foreign one,
// which the intake refuses) to a public one, its index after the header.
Bytes upPacket(uint64_t i, bool foreign) {
  Bytes p(28 + mix(i + 77) % 200);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  std::copy(foreign ? kForeignV4 : kOwnV4, (foreign ? kForeignV4 : kOwnV4) + 4, p.begin() + 12);
  const uint8_t dst[4] = {198, 18, 0, 2};
  std::copy(dst, dst + 4, p.begin() + 16);
  for (size_t k = 20; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k < 28 ? i >> (8 * (k - 20)) : i * 7 + k);
  return p;
}

class RecordingSink final : public UploadSink {
 public:
  RecordingSink() : UploadSink(false, nullptr) {}
  std::vector<Bytes> got;

 protected:
  Error deliver(const Uploader&, const offload::OffloadHeader&, std::span<const uint8_t> packet,
                UploadBatch*) override {
    got.emplace_back(packet.begin(), packet.end());
    return Error();
  }
};

// A connection that takes every direct answer whole at once.
class TakingConnection final : public DirectAnswer {
 public:
  std::optional<Bytes> piece;
  void answer(uint32_t, uint32_t, int64_t, int64_t, std::span<const uint8_t> p) override {
    piece.emplace(p.begin(), p.end());
  }
};

asio::io_context& io() {
  static asio::io_context ctx;
  return ctx;
}

// Starts one coroutine on the fuzzer's io_context; its outcome lands in `out`.
template <class T>
void start(asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) {
  asio::co_spawn(
      io(),
      [a = std::move(a), out]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(a)); },
      [](std::exception_ptr e) { FUZZ_CHECK(!e); });
}

// Runs one coroutine until it ends.
template <class T>
T run(asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  start(std::move(a), out);
  io().restart();
  for (int i = 0; i < 1000 && !*out; ++i) io().poll();
  FUZZ_CHECK_MSG(out->has_value(), "a coroutine did not finish");
  return std::move(**out);
}

struct Driver {
  FuzzedDataProvider& in;
  uint32_t upStart, downStart;
  int64_t depth, maxChunk, budgetBytes;
  debugStats stats;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DownloadBudget> budget;
  std::shared_ptr<vpnSession> s;

  // Download, by packet index (number = downStart + index).
  uint64_t nextIdx = 0;         // what the next queued packet becomes
  uint64_t oldest = 0;          // the oldest index still queued
  std::deque<size_t> heldSizes; // sizes of oldest .. nextIdx - 1
  int64_t heldBytes = 0;
  uint64_t refusedFull = 0;
  uint64_t want = 0;            // the client's next packet
  Bytes partial;                // the base client's bytes of it so far
  bool closed = false;

  // Upload, by packet index (number = upStart + index).
  uint64_t upNext = 0;          // the index the session expects
  Bytes upCurrent;              // the packet the base client is sending, once started
  size_t upAccepted = 0;        // its bytes the session holds
  bool upForeign = false;
  std::optional<size_t> lastCompleteSize;  // of the packet numbered upNext - 1... when accepted
  uint64_t lastCompleteIdx = 0;
  std::vector<Bytes> delivered;

  uint32_t down(uint64_t i) const { return downStart + static_cast<uint32_t>(i); }
  uint32_t up(uint64_t i) const { return upStart + static_cast<uint32_t>(i); }

  void checkHeld() {
    FUZZ_CHECK_MSG(budget->left() == budgetBytes - heldBytes,
                   "queue holds " + std::to_string(budgetBytes - budget->left()) +
                       " bytes, model " + std::to_string(heldBytes));
    FUZZ_CHECK(stats.dropped.load() == refusedFull);
    FUZZ_CHECK(sink->got.size() == delivered.size());
  }

  void dropBefore(uint64_t end) {  // the model's acknowledgement: indices before `end` go
    while (oldest < end && oldest < nextIdx) {
      heldBytes -= static_cast<int64_t>(heldSizes.front());
      heldSizes.pop_front();
      ++oldest;
    }
  }

  // The acknowledgement a request for `want` carries: want - 1, or older by `stale`; what
  // the model drops for it. All 32 bits set acknowledge nothing, except in a request for
  // packet 0 while the packet before it is still queued: then that is its number.
  uint32_t ackFor(uint64_t stale) {
    const int64_t ackIdx = static_cast<int64_t>(want) - 1 - static_cast<int64_t>(stale);
    const uint32_t ack = downStart + static_cast<uint32_t>(ackIdx);
    if (ack == protocol::kNoAck) {
      if (down(want) == 0 && stale == 0 && want >= 1 && oldest <= want - 1 && want - 1 < nextIdx) {
        dropBefore(want);
      }
    } else if (ackIdx >= 0) {
      dropBefore(static_cast<uint64_t>(ackIdx) + 1);
    }
    return ack;
  }

  bool queued(uint64_t i) const { return i >= oldest && i < nextIdx; }

  void enqueue() {
    const Bytes p = downPacket(nextIdx);
    const bool room = static_cast<int64_t>(nextIdx - oldest) < depth &&
                      heldBytes + static_cast<int64_t>(p.size()) <= budgetBytes;
    const bool taken = s->enqueue(p);
    FUZZ_CHECK_MSG(taken == (!closed && room),
                   "enqueue of packet " + std::to_string(nextIdx) + " gave " +
                       (taken ? "taken" : "refused"));
    if (!closed && !room) ++refusedFull;
    if (!taken) return;
    heldSizes.push_back(p.size());
    heldBytes += static_cast<int64_t>(p.size());
    ++nextIdx;
  }

  // What a base piece must be: the bytes of packet `want` from `offset`, at most `limit`.
  void checkPiece(const PullResult& r, const Bytes& piece, int64_t offset, int64_t limit) {
    const Bytes p = downPacket(want);
    FUZZ_CHECK_MSG(!r.empty, "packet " + std::to_string(want) + " (number " +
                                 std::to_string(down(want)) + ") is queued, the pull found none");
    FUZZ_CHECK(r.total == static_cast<int64_t>(p.size()));
    const size_t end = std::min(p.size(), static_cast<size_t>(offset + limit));
    FUZZ_CHECK_MSG(fuzz::sameBytes(piece, ByteView(p).subspan(offset, end - offset)),
                   "piece of packet " + std::to_string(want) + " at " + std::to_string(offset));
    if (static_cast<size_t>(offset) == partial.size()) {
      partial.insert(partial.end(), piece.begin(), piece.end());
      if (partial.size() == p.size()) {  // whole: the client moves on
        ++want;
        partial.clear();
      }
    }
  }

  // pullNow as the dispatch reads it: no outcome yet is what a wait of zero gives, EMPTY.
  Result<PullResult> now(uint32_t ack, int64_t offset, int64_t limit) {
    std::optional<Result<PullResult>> r = s->pullNow(ack, down(want), offset, limit);
    if (r) return std::move(*r);
    PullResult nothing;
    nothing.empty = true;
    return nothing;
  }

  // The base client's next PULL: its next piece, or one it asked for before.
  void pullBase(bool viaCoroutine, bool stale) {
    const uint64_t staleBy = stale ? in.ConsumeIntegralInRange<uint64_t>(1, 3) : 0;
    const auto offset = static_cast<int64_t>(
        in.ConsumeBool() ? partial.size() : in.ConsumeIntegralInRange<size_t>(0, partial.size()));
    const int64_t limit = in.ConsumeIntegralInRange<int64_t>(1, maxChunk);
    const uint32_t ack = ackFor(staleBy);
    Result<PullResult> r = viaCoroutine ? run(s->pull(ack, down(want), offset, limit, Duration::zero()))
                                        : now(ack, offset, limit);
    if (!queued(want)) {
      if (closed) {
        FUZZ_CHECK(!r && r.error().is(ErrKind::ClosedConnection));
      } else {
        FUZZ_CHECK_MSG(r && r->empty, "packet " + std::to_string(want) + " is not queued");
      }
      return;
    }
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    checkPiece(*r, r->piece, offset, limit);
  }

  void pullBatch(bool stale) {
    const uint64_t staleBy = stale ? in.ConsumeIntegralInRange<uint64_t>(1, 3) : 0;
    const auto bytes = in.ConsumeIntegralInRange<uint32_t>(1, 1000);
    const uint32_t ack = ackFor(staleBy);
    Result<vpnSession::BatchPullResult> r = run(s->pullBatch(ack, down(want), bytes, Duration::zero()));
    if (!queued(want)) {
      if (closed) {
        FUZZ_CHECK(!r && r.error().is(ErrKind::ClosedConnection));
      } else {
        FUZZ_CHECK(r && r->payload.empty() && r->end == down(want));
      }
      return;
    }
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData(r->payload);
    FUZZ_CHECK(d.ok() && !d->empty && d->first == down(want));
    // Whole packets from `want` on while queued, at least one, then within the byte budget
    // and the reply's share of the queue.
    size_t expect = 0, taken = 0;
    const auto most = static_cast<size_t>(s->batchReplyPackets());
    while (queued(want + expect)) {
      const size_t len = downPacket(want + expect).size();
      if (expect > 0 && (expect >= most || taken + len > bytes)) break;
      taken += len;
      ++expect;
    }
    FUZZ_CHECK_MSG(d->packets.size() == expect,
                   std::to_string(d->packets.size()) + " packets, model " + std::to_string(expect));
    for (ByteView p : d->packets) {
      FUZZ_CHECK_MSG(fuzz::sameBytes(p, downPacket(want)), "packet " + std::to_string(want));
      ++want;
    }
    FUZZ_CHECK(r->end == down(want));
    partial.clear();
  }

  // A pull that waits for the packet not queued yet, then that packet comes: it is served
  // through the wake-up (or, for a base pull that lent its connection, answered by the
  // queueing side), without waiting out its deadline.
  void pullWaiting() {
    if (closed || queued(want) || want != nextIdx || static_cast<int64_t>(nextIdx - oldest) >= depth ||
        heldBytes + static_cast<int64_t>(downPacket(nextIdx).size()) > budgetBytes) {
      return;
    }
    const int kind = in.ConsumeIntegralInRange<int>(0, 2);  // base, base lending, batch
    const uint32_t ack = ackFor(0);
    auto conn = std::make_shared<TakingConnection>();
    const PullAnswer lent{conn, 1, Clock::time_point::max()};
    const int64_t limit = maxChunk;
    auto base = std::make_shared<std::optional<Result<PullResult>>>();
    auto batch = std::make_shared<std::optional<Result<vpnSession::BatchPullResult>>>();
    const auto wait = std::chrono::seconds(30);
    if (kind < 2) {
      start(s->pull(ack, down(want), 0, limit, wait, kind == 1 ? &lent : nullptr), base);
    } else {
      start(s->pullBatch(ack, down(want), 1 << 20, wait), batch);
    }
    io().restart();
    while (io().poll() > 0) {
    }
    FUZZ_CHECK_MSG(!*base && !*batch, "a pull for a packet not queued did not wait");
    const auto start = Clock::now();
    enqueue();
    for (int i = 0; i < 1000 && !*base && !*batch; ++i) io().poll();
    FUZZ_CHECK_MSG(*base || *batch, "the queued packet did not end the wait");
    FUZZ_CHECK(Clock::now() - start < std::chrono::seconds(5));
    if (*batch) {
      FUZZ_CHECK(**batch);
      Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((**batch)->payload);
      FUZZ_CHECK(d.ok() && d->first == down(want) && d->packets.size() == 1);
      FUZZ_CHECK(fuzz::sameBytes(d->packets[0], downPacket(want)));
      ++want;
      partial.clear();
      return;
    }
    Result<PullResult>& r = **base;
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    if (r->answeredDirectly) {
      FUZZ_CHECK(kind == 1 && conn->piece && r->piece.empty());
      partial.clear();  // what a lent connection sends starts at offset 0
      checkPiece(*r, *conn->piece, 0, limit);
    } else {
      partial.clear();
      checkPiece(*r, r->piece, 0, limit);
    }
  }

  // The base client's next step: the next fragment of its packet, a retry of one it sent,
  // or a fragment of an old or a future number, which are refused and change nothing.
  void pushBase() {
    const int what = in.ConsumeIntegralInRange<int>(0, 3);
    if (what == 0 || (what == 1 && upAccepted == 0 && !lastCompleteSize)) {
      if (upAccepted == 0) {
        upForeign = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        upCurrent = upPacket(upNext, upForeign);
      }
      const size_t rest = upCurrent.size() - upAccepted;
      const size_t len = in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(rest, maxChunk));
      Result<int64_t> r = s->push(up(upNext), static_cast<int64_t>(upAccepted),
                                  static_cast<int64_t>(upCurrent.size()),
                                  ByteView(upCurrent).subspan(upAccepted, len));
      upAccepted += len;
      if (upAccepted < upCurrent.size()) {
        FUZZ_CHECK_MSG(r && *r == static_cast<int64_t>(upAccepted), r ? "count" : r.error().message());
        return;
      }
      upAccepted = 0;  // complete: the reassembly ends whatever the intake says
      if (upForeign) {
        FUZZ_CHECK(!r);
        return;
      }
      FUZZ_CHECK_MSG(r && *r == static_cast<int64_t>(upCurrent.size()), r ? "count" : r.error().message());
      delivered.push_back(upCurrent);
      lastCompleteIdx = upNext++;
      lastCompleteSize = upCurrent.size();
      return;
    }
    if (what == 1) {
      if (upAccepted > 0) {  // a fragment of the bytes held, again
        const size_t off = in.ConsumeIntegralInRange<size_t>(0, upAccepted - 1);
        const size_t len = in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(upAccepted - off, maxChunk));
        Result<int64_t> r = s->push(up(upNext), static_cast<int64_t>(off),
                                    static_cast<int64_t>(upCurrent.size()),
                                    ByteView(upCurrent).subspan(off, len));
        FUZZ_CHECK(r && *r == static_cast<int64_t>(upAccepted));
      } else {  // the last completed packet again: answered, never taken twice
        const Bytes again = upPacket(lastCompleteIdx, false);
        const size_t len = std::min<size_t>(again.size(), maxChunk);
        Result<int64_t> r = s->push(up(lastCompleteIdx), 0, static_cast<int64_t>(again.size()),
                                    ByteView(again).first(len));
        FUZZ_CHECK(r && *r == static_cast<int64_t>(*lastCompleteSize));
      }
      return;
    }
    // Old (before the last completed one) or from the future.
    const auto by = in.ConsumeIntegralInRange<uint32_t>(1, 1000);
    const bool old = what == 2;
    const uint32_t number = old ? up(upNext) - 1 - by : up(upNext) + by;
    const Bytes p = upPacket(upNext + 1000, false);
    Result<int64_t> r = s->push(number, 0, static_cast<int64_t>(p.size()),
                                ByteView(p).first(std::min<size_t>(8, maxChunk)));
    if (old && lastCompleteSize && number == up(lastCompleteIdx)) return;  // a retry after all
    FUZZ_CHECK(!r);
    const std::string want = old ? "old upload sequence " + std::to_string(number)
                                 : "upload sequence " + std::to_string(number) + " expected " +
                                       std::to_string(up(upNext));
    FUZZ_CHECK_MSG(r.error().message() == want, r.error().message() + " / " + want);
  }

  // A batch: up to three packets the session has (a resend after a lost reply) and up to
  // six new ones, some of which the intake refuses; or one that leaves a gap.
  void pushBatch() {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      const auto by = in.ConsumeIntegralInRange<uint32_t>(1, 1000);
      const Bytes p = upPacket(upNext + by, false);
      const ByteView one[] = {ByteView(p)};
      Result<vpnSession::BatchPushResult> r = s->pushBatch(up(upNext) + by, one);
      FUZZ_CHECK(!r && r.error().message() == "upload sequence " + std::to_string(up(upNext) + by) +
                                                   " expected " + std::to_string(up(upNext)));
      return;
    }
    const uint64_t resend = in.ConsumeIntegralInRange<uint64_t>(0, std::min<uint64_t>(upNext, 3));
    const uint64_t fresh = in.ConsumeIntegralInRange<uint64_t>(resend == 0 ? 1 : 0, 6);
    std::vector<Bytes> packets;
    std::vector<bool> foreign;
    for (uint64_t i = upNext - resend; i < upNext + fresh; ++i) {
      const bool f = i >= upNext && in.ConsumeIntegralInRange<int>(0, 5) == 0;
      packets.push_back(upPacket(i, f));
      foreign.push_back(f);
    }
    std::vector<ByteView> views(packets.begin(), packets.end());
    Result<vpnSession::BatchPushResult> r = s->pushBatch(up(upNext - resend), views);
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    int64_t refused = 0;
    for (size_t k = resend; k < packets.size(); ++k) {
      if (foreign[k]) {
        ++refused;
        continue;
      }
      delivered.push_back(packets[k]);
      lastCompleteIdx = upNext - resend + k;
      lastCompleteSize = packets[k].size();
    }
    upNext += fresh;
    if (fresh > 0) upAccepted = 0;  // a whole packet ends the base reassembly
    FUZZ_CHECK(r->next == up(upNext));
    FUZZ_CHECK(r->refused == refused);
  }

  void step() {
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
      case 1: {
        const int burst = in.ConsumeIntegralInRange<int>(1, 8);
        for (int k = 0; k < burst; ++k) enqueue();
        break;
      }
      case 2:
      case 3:
        pullBase(in.ConsumeBool(), in.ConsumeIntegralInRange<int>(0, 3) == 0);
        break;
      case 4:
      case 5:
        pullBatch(in.ConsumeIntegralInRange<int>(0, 3) == 0);
        break;
      case 6:
        pullWaiting();
        break;
      case 7:
      case 8:
        pushBase();
        break;
      case 9:
      case 10:
        pushBatch();
        break;
      case 11:
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
          s->close();
          closed = true;
        }
        break;
    }
    checkHeld();
  }

  // In the end the client fetches what is left; then every packet the queue took has been
  // handed out, and its last acknowledgement leaves the queue empty.
  void finish() {
    while (queued(want)) {
      partial.clear();
      const uint32_t ack = ackFor(0);
      Result<PullResult> r = now(ack, 0, maxChunk);
      FUZZ_CHECK_MSG(r.ok(), r.error().message());
      checkPiece(*r, r->piece, 0, maxChunk);
      while (!partial.empty()) {
        const auto off = static_cast<int64_t>(partial.size());
        Result<PullResult> more = now(ackFor(0), off, maxChunk);
        FUZZ_CHECK_MSG(more.ok(), more.error().message());
        checkPiece(*more, more->piece, off, maxChunk);
      }
    }
    FUZZ_CHECK(want == nextIdx);
    (void)now(ackFor(0), 0, maxChunk);
    FUZZ_CHECK(heldBytes == 0);
    checkHeld();
    for (size_t i = 0; i < delivered.size(); ++i) FUZZ_CHECK(sink->got[i] == delivered[i]);
  }
};

// Where the series start: a little before the wrap, before the sign bit, or at 0 (a new
// session), then back by up to 255 (or, for the wrap, a random point of the last 2^16).
uint32_t startNear(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return 0u - in.ConsumeIntegralInRange<uint32_t>(0, 255);
    case 1:
      return 0u - in.ConsumeIntegralInRange<uint32_t>(0, 0xFFFF);
    case 2:
      return 0x80000000u - in.ConsumeIntegralInRange<uint32_t>(0, 255);
    default:
      return in.ConsumeIntegralInRange<uint32_t>(0, 255);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Driver d{in, startNear(in), startNear(in)};
  d.depth = in.ConsumeIntegralInRange<int64_t>(1, 20);
  d.maxChunk = in.ConsumeIntegralInRange<int64_t>(1, 300);
  d.budgetBytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(100, 3000) : int64_t{1} << 30;
  d.budget = std::make_shared<DownloadBudget>(d.budgetBytes);
  d.s = vpnSession::newVPNSession({.sid = {},
                                   .ipv4 = IPAddr::v4(kOwnV4),
                                   .ipv6 = IPAddr::v6(std::array<uint8_t, 16>{0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 9}.data()),
                                   .mtu = 1280,
                                   .maxChunk = d.maxChunk,
                                   .maxPackets = d.depth,
                                   .sink = d.sink,
                                   .debug = &d.stats,
                                   .budget = d.budget});
  d.s->startSequencesAtForTest(d.upStart, d.downStart);
  for (int i = 0; i < 400 && in.remaining_bytes() > 0; ++i) d.step();
  d.finish();
  return 0;
}
