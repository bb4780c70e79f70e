#include "cmd/vexlortcp-vpn-client/bulk_pumps.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/lane_pumps.h"
#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "internal/common/output.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/offload_record.h"

namespace vx::client {

namespace {

using protocol::seqBefore;

// Batches kept at most, whatever their size: light traffic sends one packet per batch.
constexpr size_t kBulkUploadBatches = 1024;

// The upload side's shared state. Sender and receiver run on the main executor's one
// thread; `sendMu` keeps the writes on the connection, and its replacement, to one
// coroutine at a time.
struct UploadState {
  struct Batch {
    uint32_t first;
    uint32_t end;  // first + count: the next expected number once it is through
    std::shared_ptr<const Bytes> payload;  // shared with a write in progress
    size_t bytes;                          // the packets' records
  };
  struct Pending {
    uint32_t requestID;
    uint32_t end;
  };

  vpnClient& c;
  pipeLane& lane;
  std::shared_ptr<ErrorQueue> errors;
  std::deque<Batch> unacked;  // in number order
  size_t unackedBytes = 0;
  // How many of the oldest batches the current connection has carried: batches go out in
  // order, so those form the front of `unacked`.
  size_t sentCount = 0;
  std::deque<Pending> pending;  // requests on the current connection, oldest first
  uint64_t pendingGen = 0;      // the generation `pending` belongs to
  uint32_t sentEnd = 0;         // the end of the newest batch formed
  AsyncMutex sendMu;
  Wakers wake;  // the sender waiting for room, the receiver waiting for a request
  RetryPause retry;  // the sender's, while connections fail; a reply starts it over
  bool done = false;


  UploadState(vpnClient& client, pipeLane& l, std::shared_ptr<ErrorQueue> q)
      : c(client), lane(l), errors(std::move(q)) {}

  // The one error of the pump.
  void finish(Error e) {
    if (done) return;
    done = true;
    errors->put(std::move(e));
    wake.wakeAll();
  }
};

// Brings the connection up and sends every batch that it has not carried yet, in order.
// The caller holds sendMu. A failed send or connect is retried here (a new connection
// resends everything); only the closed lane ends it.
asio::awaitable<Error> flushLocked(UploadState& s) {
  pipeLane& lane = s.lane;
  for (;;) {
    if (s.done) co_return Error();
    if (lane.isClosed()) co_return closedConnectionError();
    // A connection that has carried its quota takes nothing more; it is replaced once its
    // replies are in, so nothing is cut off in flight.
    if (lane.connected() && lane.quotaUsed()) {
      if (!s.pending.empty()) co_return Error();  // the receiver comes back when they are in
      lane.drop();
    }
    if (!lane.connected()) {
      if (Error e = co_await lane.connect()) {
        if (laneClosed(e) || serverNotAccepted(e) || serverLost(e)) co_return e;
        co_await s.retry.afterFailure();
        continue;
      }
      s.pending.clear();
      s.pendingGen = lane.generation();
      s.sentCount = 0;
      s.wake.wakeAll();
    }
    if (s.sentCount >= s.unacked.size()) co_return Error();
    const UploadState::Batch& next = s.unacked[s.sentCount++];
    const uint32_t id = nextRequestID();
    const uint64_t gen = lane.generation();
    s.pending.push_back({id, next.end});
    s.wake.wakeAll();
    // The batch may be acknowledged and dropped while the write is pending.
    const std::shared_ptr<const Bytes> payload = next.payload;
    Error e = co_await lane.send(id, *payload);
    if (e && lane.generation() == gen) {
      if (laneClosed(e) && lane.isClosed()) co_return e;
      lane.drop();
      co_await s.retry.afterFailure();
    }
  }
}

// Reads the replies of the current connection in order.
asio::awaitable<void> receiveLoop(std::shared_ptr<UploadState> sp) {
  UploadState& s = *sp;
  pipeLane& lane = s.lane;
  while (!s.done) {
    if (s.pending.empty() || s.pendingGen != lane.generation()) {
      // A connection at its quota with batches still to send is replaced now that its
      // replies are all in.
      const bool unsent = s.sentCount < s.unacked.size();
      if (lane.connected() && lane.quotaUsed() && unsent && s.pending.empty()) {
        AsyncMutex::Guard g = co_await s.sendMu.lock();
        if (Error e = co_await flushLocked(s)) s.finish(e);
        continue;
      }
      co_await waitForWake(s.wake);
      continue;
    }
    const uint64_t gen = lane.generation();
    Result<protocol::ResponseFrame> frame = co_await lane.receive();
    if (s.done) break;
    if (gen != lane.generation()) continue;  // that connection was replaced meanwhile
    Error fail;
    if (!frame) {
      fail = frame.error();
    } else if (frame->requestID != s.pending.front().requestID) {
      fail = Error::make("request ID mismatch");
    }
    if (fail) {
      if (lane.isClosed()) {
        s.finish(closedConnectionError());
        break;
      }
      AsyncMutex::Guard g = co_await s.sendMu.lock();
      if (gen == lane.generation()) lane.drop();
      if (Error e = co_await flushLocked(s)) s.finish(e);
      continue;
    }
    s.pending.pop_front();
    s.retry.success();
    Result<protocol::VPNBatchAck> ack = protocol::ParseVPNBatchAck(frame->payload);
    if (!ack) {
      s.finish(ack.error());
      break;
    }
    // "Next expected" can only move within what was sent: from the oldest batch kept to
    // the end of the newest.
    const uint32_t oldest = s.unacked.empty() ? s.sentEnd : s.unacked.front().first;
    if (seqBefore(ack->next, oldest) || seqBefore(s.sentEnd, ack->next)) {
      s.finish(Error::make("bad server upload ACK"));
      break;
    }
    while (!s.unacked.empty() && !seqBefore(ack->next, s.unacked.front().end)) {
      s.unackedBytes -= s.unacked.front().bytes;
      s.unacked.pop_front();
      if (s.sentCount > 0) --s.sentCount;
    }
    // Refusals count one by one; their lines are the base pump's, one per reason now and
    // then.
    if (ack->refused > 0) {
      s.c.noteRefused(static_cast<uint64_t>(ack->refused), classifyRefusal(ack->refusal),
                      ack->refusal);
    }
    s.wake.wakeAll();
  }
}

class BulkOffer final : public PumpOffer {
 public:
  explicit BulkOffer(BulkWishes wishes, protocol::LaneSocketOptions socket = {})
      : wishes_(std::move(wishes)), socket_(std::move(socket)) {}
  uint32_t openReserved() const override { return protocol::kBulkMagic; }
  asio::awaitable<Result<Grant>> accept(vpnClient& c, ByteView opened) const override {
    Result<protocol::VPNOpenedExt> o = protocol::ParseVPNOpenedExt(opened);
    if (!o) co_return o.error();
    if (!o->bulk) {
      co_return Grant{o->chunkLimit, " bulk=off (the server speaks the base protocol)",
                      std::make_unique<BasePumps>(c)};
    }
    // A version 1 server is never asked: it would take CAPS for an unknown command.
    BulkGrant granted;
    std::string note = " bulk=on";
    if (o->version >= protocol::kBulkVersionCaps && wishes_.bits != 0) {
      Result<BulkGrant> g = co_await askForCaps(c, wishes_);
      if (!g) co_return g.error();
      granted = std::move(g).value();
      note += strprintf(" caps=0x%x", static_cast<unsigned>(granted.bits));
    }
    if (granted.has(protocol::kCapLanes)) {
      LanesConfig cfg = laneSettingsFor(granted, o->maxBatch, socket_);
      note += strprintf(" lanes=%lld", static_cast<long long>(cfg.lanes));
      co_return Grant{o->chunkLimit, std::move(note), std::make_unique<LanePumps>(c, cfg)};
    }
    co_return Grant{o->chunkLimit, std::move(note),
                    std::make_unique<BulkPumps>(c, o->maxBatch, std::move(granted))};
  }

 private:
  BulkWishes wishes_;
  protocol::LaneSocketOptions socket_;
};

}  // namespace

const PumpOffer& bulkOffer() {
  static const BulkOffer offer{BulkWishes{}};
  return offer;
}

std::shared_ptr<const PumpOffer> bulkOfferWith(BulkWishes wishes,
                                               protocol::LaneSocketOptions socket) {
  return std::make_shared<const BulkOffer>(std::move(wishes), std::move(socket));
}

std::shared_ptr<const PumpOffer> offerFor(const vpnClientOptions& o) {
  if (!o.bulk) return std::shared_ptr<const PumpOffer>(&baseOffer(), [](const PumpOffer*) {});
  BulkWishes wishes = wishesFor(o);
  if (wishes.bits == 0) {
    return std::shared_ptr<const PumpOffer>(&bulkOffer(), [](const PumpOffer*) {});
  }
  return bulkOfferWith(std::move(wishes), o.laneSocket);
}

BulkPumps::BulkPumps(vpnClient& c, uint32_t maxBatch, BulkGrant grant)
    : upload(c.mainEx, c.laneSettings),
      download(c.downloadEx, c.laneSettings),
      c_(c),
      maxBatch_(maxBatch),
      grant_(std::move(grant)),
      offloadRecords_(grant_.has(protocol::kCapOffload)) {}

asio::awaitable<void> BulkPumps::uploadLoop(std::shared_ptr<ErrorQueue> errors) {
  vpnClient& c = c_;
  auto sp = std::make_shared<UploadState>(c, upload, std::move(errors));
  UploadState& s = *sp;
  asio::co_spawn(co_await asio::this_coro::executor, receiveLoop(sp),
                 logEscaped("bulk upload's reply reader"));

  const size_t batchMax = std::min<size_t>(
      kBulkBatchMax, maxBatch_ > 0 ? maxBatch_ : protocol::kMaxFramePayload);
  const bool records = offloadRecords_;
  std::vector<uint8_t> readBuf(records ? TunFile::kMaxOffloadRead : kReadBufferSize);
  // Ready, but past the last batch's limit; or pieces of a super-packet too large for one
  // record, in order.
  struct Carried {
    offload::OffloadHeader h;
    std::vector<uint8_t> bytes;
  };
  std::deque<Carried> carried;
  std::vector<uint8_t> scratch;
  uint32_t seq = 0;
  // Packets (as the kernel counts them) and their bytes in the batch being formed.
  uint64_t packets = 0, bytes = 0;
  auto recordSize = [&](const offload::OffloadHeader& h, size_t n) {
    return records ? protocol::OffloadPrefixSize(h) + n : n;
  };
  auto addTo = [&](protocol::BatchBuilder& batch, const offload::OffloadHeader& h, ByteView p) {
    if (records) {
      batch.addWithOffload(h, p);
    } else {
      batch.add(p);
    }
    const offload::WireCount c = offload::CountSegments(h, p.size());
    packets += c.packets;
    bytes += c.bytes;
  };
  // One packet as read: into the batch, or carried when it does not fit (or does not fit a
  // record and is cut into pieces that do). False when it was carried.
  auto take = [&](protocol::BatchBuilder& batch, const offload::OffloadHeader& h, ByteView p) {
    if (records && !h.plain() && p.size() > protocol::kMaxOffloadRecordPacket) {
      offload::Split(h, p, protocol::kMaxOffloadRecordPacket, scratch,
                     [&](const offload::OffloadHeader& ph, std::span<const uint8_t> piece) {
                       carried.push_back({ph, std::vector<uint8_t>(piece.begin(), piece.end())});
                     });
      return false;
    }
    if (batch.count() > 0 && !batch.fits(recordSize(h, p.size()), batchMax)) {
      carried.push_back({h, std::vector<uint8_t>(p.begin(), p.end())});
      return false;
    }
    addTo(batch, h, p);
    return true;
  };
  while (!s.done) {
    if (s.unackedBytes >= kBulkUploadWindow || s.unacked.size() >= kBulkUploadBatches) {
      co_await waitForWake(s.wake);
      continue;
    }
    protocol::BatchBuilder batch = protocol::BatchBuilder::pushBatch(c.sid, seq);
    packets = bytes = 0;
    // What was carried goes first, as far as it fits.
    while (!carried.empty() &&
           (batch.count() == 0 ||
            batch.fits(recordSize(carried.front().h, carried.front().bytes.size()), batchMax))) {
      addTo(batch, carried.front().h, carried.front().bytes);
      carried.pop_front();
    }
    if (batch.count() == 0) {
      TunFile::OffloadRead got;
      if (records) {
        Result<TunFile::OffloadRead> n = co_await c.tun->readOffload(readBuf);
        if (!n) {
          s.finish(n.error());
          break;
        }
        got = *n;
      } else {
        Result<size_t> n = co_await c.tun->read(readBuf);
        if (!n) {
          s.finish(n.error());
          break;
        }
        got.size = *n;
      }
      if (got.size == 0) {
        co_await yieldOnce();
        continue;
      }
      (void)take(batch, got.header, ByteView(readBuf.data(), got.size));
      if (batch.count() == 0) continue;  // cut into pieces: they go first next round
    }
    // Whatever else is ready now joins, so nothing waits for a batch to fill.
    Error readErr;
    while (carried.empty() && batch.size() < batchMax) {
      TunFile::OffloadRead got;
      if (records) {
        Result<std::optional<TunFile::OffloadRead>> n = c.tun->readOffloadReady(readBuf);
        if (!n) {
          readErr = n.error();
          break;
        }
        if (!*n) break;
        got = **n;
      } else {
        Result<std::optional<size_t>> n = c.tun->readReady(readBuf);
        if (!n) {
          readErr = n.error();
          break;
        }
        if (!*n) break;
        got.size = **n;
      }
      if (got.size == 0) continue;
      if (!take(batch, got.header, ByteView(readBuf.data(), got.size))) break;
    }
    const uint32_t count = static_cast<uint32_t>(batch.count());
    const size_t recordBytes = batch.size() - protocol::kPushBatchHeader;
    s.unacked.push_back({seq, seq + count, std::make_shared<const Bytes>(batch.take()), recordBytes});
    s.unackedBytes += recordBytes;
    seq += count;
    s.sentEnd = seq;
    // Counted when formed: from here on the pump sees to it that the server gets them.
    c.upPackets.fetch_add(packets);
    c.upBytes.fetch_add(bytes);
    {
      AsyncMutex::Guard g = co_await s.sendMu.lock();
      if (Error e = co_await flushLocked(s)) s.finish(e);
    }
    if (readErr) s.finish(readErr);
  }
}

asio::awaitable<void> BulkPumps::downloadLoop(std::shared_ptr<ErrorQueue> errors) {
  vpnClient& c = c_;
  pipeLane& lane = download;
  uint32_t expected = 0;
  std::deque<uint32_t> pending;  // request IDs on the current connection, oldest first
  RetryPause retry;
  // Requests in flight on the current connection: a new one starts with a few and takes one
  // more per reply, so a connection that fails early (a lossy path) costs few requests.
  size_t window = kBulkDownloadsFirst;
  for (;;) {
    if (lane.isClosed()) {
      errors->put(closedConnectionError());
      co_return;
    }
    if (!lane.connected() || (lane.quotaUsed() && pending.empty())) {
      pending.clear();
      window = kBulkDownloadsFirst;
      if (Error e = co_await lane.connect()) {
        if (laneClosed(e) && lane.isClosed()) continue;
        if (serverNotAccepted(e) || serverLost(e)) {
          errors->put(std::move(e));
          co_return;
        }
        co_await retry.afterFailure();
        continue;
      }
    }
    // Every request names the first packet not yet written; the server serves those after
    // the first from where the reply before them ends.
    Error sendErr;
    while (pending.size() < window && !lane.quotaUsed()) {
      Result<Bytes> pull =
          protocol::BuildVPNPullBatch(c.sid, expected - 1, expected, kBulkDownloadBudget);
      if (!pull) {
        errors->put(pull.error());
        co_return;
      }
      const uint32_t id = nextRequestID();
      pending.push_back(id);
      if ((sendErr = co_await lane.send(id, *pull))) break;
    }
    if (sendErr) {
      lane.drop();
      co_await retry.afterFailure();
      continue;
    }
    Result<protocol::ResponseFrame> frame = co_await lane.receive();
    if (frame && frame->requestID != pending.front()) {
      frame = Error::make("request ID mismatch");
    }
    if (!frame) {
      lane.drop();  // what was in flight is asked for again on the next connection
      co_await retry.afterFailure();
      continue;
    }
    pending.pop_front();
    retry.success();
    window = std::min(window + 1, kBulkDownloadsOutstanding);
    Result<protocol::VPNBatchData> data =
        protocol::ParseVPNBatchData(frame->payload, offloadRecords_);
    if (!data) {
      errors->put(data.error());
      co_return;
    }
    if (data->empty) continue;
    if (data->first != expected) {
      errors->put(Error::make("bad server download sequence"));
      co_return;
    }
    if (Error e = co_await c.writeDownloadedMany(data->packets, offloadRecords_)) {
      errors->put(std::move(e));
      co_return;
    }
    expected += static_cast<uint32_t>(data->packets.size());
  }
}

}  // namespace vx::client
