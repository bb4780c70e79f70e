// Sessions whose sequence numbers start just before the wrap after 0xFFFFFFFF (and, for
// contrast, at 0 and across the sign bit): every packet is handed out exactly once, in
// order, and nothing is lost while the traffic stays within the queue, for base and batch
// requests, upload and download; and the same through the real dispatch.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/request_kinds.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/bulk.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::ByteView;

// One request as the connection answers it: its kind's row, at once or after the wait.
asio::awaitable<Reply> answerRequest(Bytes payload, std::string token, vpnManager& m,
                                     uint32_t reserved, BatchCursor* cursor) {
  const CredentialStore credentials(token);
  const RequestKind* kind = RequestKinds::forServer(m.bulk).find(payload.at(0));
  if (kind == nullptr) co_return replyError("not a request kind");
  const Request r{.payload = payload, .credentials = credentials, .manager = m, .reserved = reserved,
                  .cursor = cursor};
  if (std::optional<Reply> now = kind->answerNow(r)) co_return std::move(*now);
  co_return co_await kind->answerLater(r);
}

// Pieces and fragments smaller than every packet, so that each takes two or three.
constexpr int64_t kChunk = 48;

// Packet i of a run: from the session's address to a public one, its index in its first
// payload bytes and a length of its own, so that no two packets of a run are alike.
Bytes runPacket(size_t i, const char* from = "10.123.0.9") {
  Bytes p = ipv4Packet(ip(from), ip("198.18.0.2"), 60 + i % 61, -1, static_cast<uint8_t>(i));
  for (int k = 0; k < 4; ++k) p[20 + k] = static_cast<uint8_t>(i >> (8 * k));
  return p;
}

// Keeps every packet the intake lets through, in order.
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

enum class Dir { Down, Up };
enum class Kind { Base, Batch };

struct WrapCase {
  Dir dir;
  Kind kind;
  uint32_t start;  // the first number of both series
  int64_t depth;   // the download queue's capacity
  size_t burst;    // packets queued (or uploaded in one batch) between the client's rounds
};

std::string describe(const WrapCase& c) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %s from 0x%08X, queue %lld, bursts of %zu",
                c.kind == Kind::Base ? "base" : "batch", c.dir == Dir::Down ? "download" : "upload",
                c.start, static_cast<long long>(c.depth), c.burst);
  return text;
}

// The starts: just before the wrap (the first two as a probe of a few packets and a start at the
// no-ack value itself), a long run up to it, across the sign bit, and a new session.
constexpr uint32_t kStarts[] = {0xFFFFFFFCu, 0xFFFFFFFFu, 0xFFFFFF80u, 0x7FFFFFFEu, 0};

std::vector<WrapCase> wrapCases() {
  std::vector<WrapCase> out;
  for (Kind kind : {Kind::Base, Kind::Batch}) {
    for (uint32_t start : kStarts) {
      for (int64_t depth : {1, 6, 64}) {
        out.push_back({Dir::Down, kind, start, depth, 1});
        if (depth > 1) out.push_back({Dir::Down, kind, start, depth, static_cast<size_t>(depth)});
      }
      // A base client uploads one packet at a time; a batch one as many as it has.
      for (size_t burst : kind == Kind::Base ? std::vector<size_t>{1} : std::vector<size_t>{1, 5, 64}) {
        out.push_back({Dir::Up, kind, start, 64, burst});
      }
    }
  }
  return out;
}

class SessionWrapTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBudget = 1 << 20;

  std::shared_ptr<vpnSession> startSession(const WrapCase& c) {
    budget = std::make_shared<DownloadBudget>(kBudget);
    sink = std::make_shared<RecordingSink>();
    stats.dropped = 0;
    auto s = vpnSession::newVPNSession({.sid = sidOf(9),
                                        .ipv4 = ip("10.123.0.9"),
                                        .ipv6 = ip("fd7a:5665:786c:6f72::9"),
                                        .mtu = 1280,
                                        .maxChunk = kChunk,
                                        .maxPackets = c.depth,
                                        .sink = sink,
                                        .debug = &stats,
                                        .budget = budget});
    s->startSequencesAtForTest(c.start, c.start);
    return s;
  }

  // One whole packet by base PULLs as our client asks for it (acknowledging want - 1, so
  // nothing before packet 0), piece by piece; nullopt on EMPTY.
  Result<std::optional<Bytes>> pullWhole(vpnSession& s, uint32_t want) {
    Bytes whole;
    for (;;) {
      auto r = runFor(io, s.pull(want - 1, want, static_cast<int64_t>(whole.size()), kChunk, 0ms));
      if (!r) return Error::make("pull did not finish");
      if (!*r) return r->error();
      if ((*r)->empty) {
        if (whole.empty()) return std::optional<Bytes>();
        return Error::make("EMPTY in the middle of a packet");
      }
      whole.insert(whole.end(), (*r)->piece.begin(), (*r)->piece.end());
      if (static_cast<int64_t>(whole.size()) >= (*r)->total) return std::optional<Bytes>(whole);
    }
  }

  // The packets of one batched download from `want` (empty: EMPTY).
  Result<std::vector<Bytes>> pullBatchOnce(vpnSession& s, uint32_t want) {
    auto r = runFor(io, s.pullBatch(want - 1, want, 150, 0ms));
    if (!r) return Error::make("batch pull did not finish");
    if (!*r) return r->error();
    std::vector<Bytes> out;
    if ((*r)->payload.empty()) return out;
    Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData((*r)->payload);
    if (!d) return d.error();
    if (d->first != want) return Error::make("reply starts at " + std::to_string(d->first));
    if ((*r)->end != want + static_cast<uint32_t>(d->packets.size())) return Error::make("bad end");
    for (ByteView p : d->packets) out.emplace_back(p.begin(), p.end());
    return out;
  }

  // The server queues bursts; after each the client fetches until EMPTY, then the next.
  void download(vpnSession& s, const WrapCase& c, size_t n) {
    uint32_t want = c.start;
    size_t sent = 0, got = 0;
    while (got < n) {
      for (size_t k = 0; k < c.burst && sent < n; ++k, ++sent) {
        ASSERT_TRUE(s.enqueue(runPacket(sent)))
            << "packet " << sent << " refused: the queue still holds delivered packets";
      }
      const size_t before = got;
      for (bool more = true; more;) {
        std::vector<Bytes> packets;
        if (c.kind == Kind::Base) {
          auto r = pullWhole(s, want);
          ASSERT_TRUE(r.ok()) << "number " << want << ": " << r.error().message();
          if (*r) packets.push_back(std::move(**r));
        } else {
          auto r = pullBatchOnce(s, want);
          ASSERT_TRUE(r.ok()) << "number " << want << ": " << r.error().message();
          packets = std::move(*r);
        }
        more = !packets.empty();
        for (const Bytes& p : packets) {
          ASSERT_LT(got, sent) << "a packet that was never queued, at number " << want;
          ASSERT_EQ(p, runPacket(got)) << "packet " << got << " at number " << want;
          ++got;
          ++want;
        }
      }
      ASSERT_EQ(got, sent) << "stalled at number " << want << " with " << sent - got
                           << " packets queued (" << got << " delivered)";
      ASSERT_GT(got, before);
    }
    // The last round's EMPTY acknowledged everything: the queue gave all its bytes back.
    EXPECT_EQ(budget->left(), kBudget);
    EXPECT_EQ(stats.dropped.load(), 0u);
  }

  // A base client: each packet in fragments, then a retry of its first fragment (its reply
  // lost) and, once there is one, a stale fragment of the packet before it and one from the
  // future, both refused.
  void uploadBase(vpnSession& s, const WrapCase& c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t seq = c.start + static_cast<uint32_t>(i);
      const Bytes pkt = runPacket(i);
      const auto total = static_cast<int64_t>(pkt.size());
      for (int64_t off = 0; off < total; off += kChunk) {
        const int64_t len = std::min(kChunk, total - off);
        auto r = s.push(seq, off, total, ByteView(pkt).subspan(off, len));
        ASSERT_TRUE(r.ok()) << "number " << seq << ": " << r.error().message();
        ASSERT_EQ(*r, off + len);
      }
      auto retry = s.push(seq, 0, total, ByteView(pkt).first(kChunk));
      ASSERT_TRUE(retry.ok()) << retry.error().message();
      EXPECT_EQ(*retry, total);
      if (i >= 1) {
        const Bytes before = runPacket(i - 1);
        auto stale = s.push(seq - 1, 0, 60, ByteView(before).first(10));
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error().message(), "old upload sequence " + std::to_string(seq - 1));
      }
      auto ahead = s.push(seq + 2, 0, 60, ByteView(pkt).first(10));
      ASSERT_FALSE(ahead.ok());
      EXPECT_EQ(ahead.error().message(), "upload sequence " + std::to_string(seq + 2) +
                                             " expected " + std::to_string(seq + 1));
    }
  }

  // A batch client: each batch resends the two packets before it (as after a lost reply)
  // and adds up to `burst` new ones.
  void uploadBatch(vpnSession& s, const WrapCase& c, size_t n) {
    size_t done = 0;
    while (done < n) {
      const size_t from = done >= 2 ? done - 2 : 0;
      const size_t to = std::min(n, done + c.burst);
      std::vector<Bytes> packets;
      for (size_t i = from; i < to; ++i) packets.push_back(runPacket(i));
      std::vector<ByteView> views(packets.begin(), packets.end());
      auto r = s.pushBatch(c.start + static_cast<uint32_t>(from), views);
      ASSERT_TRUE(r.ok()) << "batch from " << c.start + from << ": " << r.error().message();
      EXPECT_EQ(r->next, c.start + static_cast<uint32_t>(to));
      EXPECT_EQ(r->refused, 0);
      done = to;
    }
  }

  asio::io_context io;
  debugStats stats;
  std::shared_ptr<DownloadBudget> budget;
  std::shared_ptr<RecordingSink> sink;
};

TEST_F(SessionWrapTest, EveryPacketOnceInOrderAcrossTheWrap) {
  for (const WrapCase& c : wrapCases()) {
    SCOPED_TRACE(describe(c));
    auto s = startSession(c);
    const size_t n = 160 + 2 * static_cast<size_t>(c.depth);
    if (c.dir == Dir::Down) {
      download(*s, c, n);
      continue;
    }
    if (c.kind == Kind::Base) {
      uploadBase(*s, c, n);
    } else {
      uploadBatch(*s, c, n);
    }
    ASSERT_EQ(sink->got.size(), n) << "packets that reached the intake";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sink->got[i], runPacket(i)) << "packet " << i;
  }
}

// The acknowledgement of a base PULL across the wrap: 0xFFFFFFFF cannot be acknowledged
// by itself (that value means "nothing"), so the one after it, 0, drops it; every number
// an ack does not reach stays, wherever it lies on the circle.
TEST_F(SessionWrapTest, AcknowledgementsFollowTheCircle) {
  struct Case {
    const char* name;
    uint32_t start;                // number of the first of six queued packets
    uint32_t ack;
    std::vector<uint32_t> left;    // of the six, by offset from start
    bool forZero = false;          // the pull asks for number 0 (else for one not queued)
  };
  const std::vector<Case> cases = {
      {"the no-ack value drops nothing", 0xFFFFFFFC, protocol::kNoAck, {0, 1, 2, 3, 4, 5}},
      {"just before the wrap", 0xFFFFFFFC, 0xFFFFFFFD, {2, 3, 4, 5}},
      {"0xFFFFFFFE keeps what follows the wrap", 0xFFFFFFFC, 0xFFFFFFFE, {3, 4, 5}},
      {"0 drops 0xFFFFFFFF with it", 0xFFFFFFFC, 0, {5}},
      {"past the queue", 0xFFFFFFFC, 100, {}},
      {"behind the queue", 0xFFFFFFFC, 0xFFFFFF00, {0, 1, 2, 3, 4, 5}},
      {"across the sign bit", 0x7FFFFFFE, 0x80000000, {3, 4, 5}},
      {"a new session", 0, 3, {4, 5}},
      // Our clients acknowledge the number before the one they ask for: in a pull for 0 the
      // no-ack value is 0xFFFFFFFF's own number once that is queued, and nothing before.
      {"a pull for 0 after the wrap acknowledges 0xFFFFFFFF", 0xFFFFFFFC, protocol::kNoAck,
       {4, 5}, true},
      {"a pull for 0 on a new session acknowledges nothing", 0, protocol::kNoAck,
       {0, 1, 2, 3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = startSession({Dir::Down, Kind::Base, c.start, 16, 6});
    for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(s->enqueue(runPacket(i)));
    // Unless it asks for 0, a number that is not queued, so the pull only drops.
    auto r = runFor(io, s->pull(c.ack, c.forZero ? 0 : c.start + 1000, 0, kChunk, 0ms));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ((*r)->empty, !c.forZero);
    std::vector<uint32_t> left;
    for (uint32_t k = 0; k < 6; ++k) {
      // Acknowledging a number far behind the queue: nothing.
      auto q = runFor(io, s->pull(c.start - 100, c.start + k, 0, kChunk, 0ms));
      ASSERT_TRUE(q && q->ok());
      if (!(*q)->empty) left.push_back(k);
    }
    EXPECT_EQ(left, c.left);
    // What left the queue, and only that, gave its bytes back.
    int64_t held = 0;
    for (uint32_t k : c.left) held += static_cast<int64_t>(runPacket(k).size());
    EXPECT_EQ(budget->left(), kBudget - held);
  }
}

// The whole road through the dispatch, in process: OPEN, then PUSH (the echo queues each
// upload for download) and PULL as a base client sends them, or PUSH BATCH and PULL BATCH
// on a bulk session with the connection's cursor, with both series starting just before
// the wrap. Every packet comes back once, in order.
TEST_F(SessionWrapTest, ThroughTheDispatch) {
  constexpr size_t kPackets = 100;
  constexpr uint32_t kStart = 0xFFFFFFC2u;  // 62 before the wrap: a group of four straddles it
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "base");
    auto mgr = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                              .maxChunk = 1000,
                                              .maxPackets = 16,
                                              .pollWait = 0ms,
                                              .debug = &stats});
    const auto sid = sidOf(7);
    const std::string token = "wrap-token";
    auto call = [&](const Bytes& payload, uint32_t reserved = 0,
                    BatchCursor* cursor = nullptr) -> Bytes {
      auto r = runFor(io, answerRequest(payload, token, *mgr, reserved, cursor));
      EXPECT_TRUE(r.has_value());
      return r ? r->payload : Bytes();
    };
    auto open = protocol::BuildVPNOpen(sid, token, ip("10.123.0.7"),
                                       ip("fd7a:5665:786c:6f72::7"), 1280);
    ASSERT_TRUE(open.ok());
    Bytes opened = call(*open, bulk ? protocol::kBulkMagic : 0);
    ASSERT_FALSE(opened.empty());
    ASSERT_EQ(opened[0], protocol::kReplyOpened);
    ASSERT_EQ(opened.size(), bulk ? protocol::kOpenedBulkSize : 3u);
    mgr->get(sid)->startSequencesAtForTest(kStart, kStart);

    std::vector<Bytes> back;
    uint32_t want = kStart;
    BatchCursor cursor;
    for (size_t i = 0; i < kPackets; i += 4) {
      // Four uploads, as one batch or one PUSH each.
      std::vector<Bytes> four;
      for (size_t k = i; k < i + 4; ++k) four.push_back(runPacket(k, "10.123.0.7"));
      if (bulk) {
        std::vector<ByteView> views(four.begin(), four.end());
        auto push = protocol::BuildVPNPushBatch(sid, kStart + static_cast<uint32_t>(i), views);
        ASSERT_TRUE(push.ok());
        auto ack = protocol::ParseVPNBatchAck(call(*push));
        ASSERT_TRUE(ack.ok()) << ack.error().message();
        EXPECT_EQ(ack->next, kStart + static_cast<uint32_t>(i + 4));
      } else {
        for (size_t k = 0; k < 4; ++k) {
          const uint32_t seq = kStart + static_cast<uint32_t>(i + k);
          auto push = protocol::BuildVPNPush(sid, seq, 0, static_cast<int64_t>(four[k].size()), four[k]);
          ASSERT_TRUE(push.ok());
          auto ack = protocol::ParseVPNAck(call(*push));
          ASSERT_TRUE(ack.ok()) << "number " << seq << ": " << ack.error().message();
          EXPECT_EQ(ack->seq, seq);
        }
      }
      // Downloads until EMPTY.
      for (;;) {
        if (bulk) {
          auto pull = protocol::BuildVPNPullBatch(sid, want - 1, want, 200);
          ASSERT_TRUE(pull.ok());
          const Bytes reply = call(*pull, 0, &cursor);
          auto d = protocol::ParseVPNBatchData(reply);
          ASSERT_TRUE(d.ok()) << "number " << want << ": " << d.error().message();
          if (d->empty) break;
          ASSERT_EQ(d->first, want);
          for (ByteView p : d->packets) back.emplace_back(p.begin(), p.end());
          want += static_cast<uint32_t>(d->packets.size());
        } else {
          auto pull = protocol::BuildVPNPull(sid, want - 1, want, 0, 1000);
          ASSERT_TRUE(pull.ok());
          const Bytes reply = call(*pull);
          auto d = protocol::ParseVPNData(reply);
          ASSERT_TRUE(d.ok()) << "number " << want << ": " << d.error().message();
          if (d->empty) break;
          ASSERT_EQ(d->seq, want);
          ASSERT_EQ(d->offset, 0);
          ASSERT_EQ(d->total, static_cast<int64_t>(d->piece.size()));
          back.emplace_back(d->piece.begin(), d->piece.end());
          ++want;
        }
      }
      ASSERT_EQ(back.size(), i + 4) << "stalled at number " << want;
    }
    for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(back[i], runPacket(i, "10.123.0.7")) << i;
    EXPECT_EQ(stats.dropped.load(), 0u);
  }
}

}  // namespace
}  // namespace vx::server
