// See lane_pumps.h: the two sides, their shared state and who touches it (each side's one
// thread only).
#include "cmd/vexlortcp-vpn-client/lane_pumps.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "internal/flow/window.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/lanes.h"

namespace vx::client {

namespace {

using protocol::seqBefore;
using Clock = flow::Clock;

// Batches kept at most, whatever their size: light traffic sends one packet per batch.
constexpr size_t kMaxBatches = 4096;
// How far ahead of the first packet not yet written a download packet may be numbered:
// more than any window of the server holds in flight, so only a broken server passes it.
constexpr uint32_t kMaxAhead = 1u << 18;

// ---- upload ----

struct UpBatch {
  uint32_t first = 0;
  uint32_t end = 0;  // first + count: the next expected number once it is through
  std::shared_ptr<const Bytes> payload;
  size_t bytes = 0;  // the packets' records
  int lane = -1;     // the connection that carries it now; -1: not sent (or to be sent again)
  flow::PathWindow::Stamp stamp;
};

struct UpLane {
  pipeLane* lane = nullptr;
  struct Pending {
    uint32_t requestID;
    uint32_t end;
  };
  std::deque<Pending> pending;  // requests on the current connection, oldest first
  RetryPause retry;
};

struct UpState {
  UpState(vpnClient& client, std::shared_ptr<ErrorQueue> q, const LanesConfig& cfg)
      : c(client), errors(std::move(q)), window(cfg.uploadWindowFloor, cfg.uploadWindowMax) {}

  vpnClient& c;
  std::shared_ptr<ErrorQueue> errors;
  std::vector<UpLane> lanes;
  std::deque<UpBatch> unacked;  // in number order
  size_t unackedBytes = 0;
  uint32_t sentEnd = 0;  // the end of the newest batch formed
  flow::PathWindow window;
  Wakers wake;
  bool done = false;

  void finish(Error e) {
    if (done) return;
    done = true;
    errors->put(std::move(e));
    wake.wakeAll();
  }
  // Lane k's connection is gone: what it carried and was not acknowledged goes out again.
  void failed(size_t k) {
    lanes[k].lane->drop();
    lanes[k].pending.clear();
    for (UpBatch& b : unacked) {
      if (b.lane == static_cast<int>(k)) b.lane = -1;
    }
    wake.wakeAll();
  }
  UpBatch* oldestUnsent() {
    for (UpBatch& b : unacked) {
      if (b.lane < 0) return &b;
    }
    return nullptr;
  }
};

// Lane k's sender: connects, and whenever its socket takes more, sends the oldest batch
// that no connection carries.
asio::awaitable<void> upSender(std::shared_ptr<UpState> sp, size_t k) {
  UpState& s = *sp;
  UpLane& me = s.lanes[k];
  pipeLane& lane = *me.lane;
  while (!s.done) {
    if (lane.isClosed()) {
      s.finish(closedConnectionError());
      co_return;
    }
    // A connection that has carried its quota takes nothing more; it is replaced once its
    // replies are in, so nothing is cut off in flight.
    if (lane.connected() && lane.quotaUsed()) {
      if (!me.pending.empty()) {
        co_await waitForWake(s.wake);
        continue;
      }
      lane.drop();
    }
    if (!lane.connected()) {
      if (Error e = co_await lane.connect()) {
        if (laneClosed(e) && lane.isClosed()) continue;
        co_await me.retry.afterFailure();
        continue;
      }
      me.pending.clear();
      s.wake.wakeAll();
    }
    if (s.oldestUnsent() == nullptr) {
      co_await waitForWake(s.wake);
      continue;
    }
    const uint64_t gen = lane.generation();
    if (Error e = co_await lane.waitWritable()) {
      if (!s.done && gen == lane.generation()) s.failed(k);
      continue;
    }
    if (s.done || gen != lane.generation() || lane.quotaUsed()) continue;
    UpBatch* b = s.oldestUnsent();  // another connection may have taken it meanwhile
    if (b == nullptr) continue;
    b->lane = static_cast<int>(k);
    b->stamp = s.window.stamp(Clock::now());
    const uint32_t id = nextRequestID();
    me.pending.push_back({id, b->end});
    s.wake.wakeAll();  // the reader of this connection's replies
    // The batch may be acknowledged and dropped while the write is pending.
    const std::shared_ptr<const Bytes> payload = b->payload;
    Error e = co_await lane.send(id, *payload);
    if (e && !s.done && gen == lane.generation()) {
      if (laneClosed(e) && lane.isClosed()) continue;
      s.failed(k);
      co_await me.retry.afterFailure();
    }
  }
}

// Lane k's reader of replies, in the order of its requests.
asio::awaitable<void> upReceiver(std::shared_ptr<UpState> sp, size_t k) {
  UpState& s = *sp;
  UpLane& me = s.lanes[k];
  pipeLane& lane = *me.lane;
  while (!s.done) {
    if (me.pending.empty() || !lane.connected()) {
      co_await waitForWake(s.wake);
      continue;
    }
    const uint64_t gen = lane.generation();
    Result<protocol::ResponseFrame> frame = co_await lane.receive();
    if (s.done) break;
    if (gen != lane.generation()) continue;  // that connection was replaced meanwhile
    if (frame && (me.pending.empty() || frame->requestID != me.pending.front().requestID)) {
      frame = Error::make("request ID mismatch");
    }
    if (!frame) {
      if (lane.isClosed()) {
        s.finish(closedConnectionError());
        break;
      }
      s.failed(k);
      co_await me.retry.afterFailure();
      continue;
    }
    me.pending.pop_front();
    me.retry.success();
    Result<protocol::VPNBatchAck> ack = protocol::ParseVPNBatchAck(frame->payload);
    if (!ack) {
      s.finish(ack.error());
      break;
    }
    // Replies on different connections overtake one another: an older "next expected" is
    // simply late. One past what was sent is a broken server.
    if (seqBefore(s.sentEnd, ack->next)) {
      s.finish(Error::make("bad server upload ACK"));
      break;
    }
    size_t freed = 0;
    flow::PathWindow::Stamp newest;
    while (!s.unacked.empty() && !seqBefore(ack->next, s.unacked.front().end)) {
      freed += s.unacked.front().bytes;
      if (s.unacked.front().lane >= 0) newest = s.unacked.front().stamp;
      s.unackedBytes -= s.unacked.front().bytes;
      s.unacked.pop_front();
    }
    if (freed > 0) s.window.acknowledged(static_cast<int64_t>(freed), newest, Clock::now());
    if (ack->refused > 0) {
      s.c.noteRefused(static_cast<uint64_t>(ack->refused), classifyRefusal(ack->refusal),
                      ack->refusal);
    }
    s.wake.wakeAll();
  }
}

// ---- download ----

struct DownLane {
  pipeLane* lane = nullptr;
  std::deque<uint32_t> pending;  // request IDs on the current connection, oldest first
  RetryPause retry;
  size_t window = 0;
  // After a failure: ask for the packets in flight from againFrom on until the server has
  // none left.
  bool again = false;
  uint32_t againFrom = 0;
};

struct DownState {
  DownState(vpnClient& client, std::shared_ptr<ErrorQueue> q) : c(client), errors(std::move(q)) {}

  vpnClient& c;
  std::shared_ptr<ErrorQueue> errors;
  std::vector<DownLane> lanes;
  uint32_t expected = 0;  // the first packet not yet written
  // Packets that came ahead of it: ahead[i] is packet expected + i, when it is here.
  std::deque<std::optional<Bytes>> ahead;
  bool writing = false;  // a coroutine is writing to the TUN descriptor
  bool done = false;

  void finish(Error e) {
    if (done) return;
    done = true;
    errors->put(std::move(e));
  }
  // The packet written has become the one before the first wanted.
  void advance() {
    ++expected;
    if (!ahead.empty()) ahead.pop_front();
  }
  // Holds a copy of a packet that cannot be written now. False for a number no server of
  // ours hands out.
  bool hold(uint32_t seq, ByteView p) {
    if (seqBefore(seq, expected)) return true;  // written already: a second copy
    const uint32_t d = seq - expected;
    if (d >= kMaxAhead) return false;
    if (ahead.size() <= d) ahead.resize(d + 1);
    if (!ahead[d]) ahead[d].emplace(p.begin(), p.end());
    return true;
  }
};

// Writes the packets of one reply in number order: those that are next straight from the
// reply, the others held until their turn; then whatever that makes writable. Only one
// coroutine writes at a time; the others hold what they get while it does.
asio::awaitable<Error> deliver(DownState& s, const protocol::VPNBatchData& data) {
  if (s.writing) {
    for (size_t i = 0; i < data.packets.size(); ++i) {
      if (!s.hold(data.first + static_cast<uint32_t>(i), data.packets[i])) {
        co_return Error::make("bad server download sequence");
      }
    }
    co_return Error();
  }
  s.writing = true;
  struct Release {
    DownState& s;
    ~Release() { s.writing = false; }
  } release{s};
  for (size_t i = 0; i < data.packets.size(); ++i) {
    const uint32_t seq = data.first + static_cast<uint32_t>(i);
    if (seq == s.expected) {
      if (Error e = co_await s.c.writeDownloaded(data.packets[i])) co_return e;
      s.advance();
    } else if (!s.hold(seq, data.packets[i])) {
      co_return Error::make("bad server download sequence");
    }
    // Packets the other connections brought while this one wrote.
    while (!s.ahead.empty() && s.ahead.front()) {
      const Bytes p = std::move(*s.ahead.front());
      if (Error e = co_await s.c.writeDownloaded(p)) co_return e;
      s.advance();
    }
  }
  co_return Error();
}

asio::awaitable<void> downLane(std::shared_ptr<DownState> sp, size_t k, LanesConfig cfg) {
  DownState& s = *sp;
  DownLane& me = s.lanes[k];
  pipeLane& lane = *me.lane;
  bool failedBefore = false;
  while (!s.done) {
    if (lane.isClosed()) {
      s.finish(closedConnectionError());
      co_return;
    }
    if (!lane.connected() || (lane.quotaUsed() && me.pending.empty())) {
      me.pending.clear();
      me.window = cfg.downloadsFirst;
      if (Error e = co_await lane.connect()) {
        if (laneClosed(e) && lane.isClosed()) continue;
        failedBefore = true;
        co_await me.retry.afterFailure();
        continue;
      }
      // Replies lost with a failed connection may have carried packets that no other
      // connection will: they are asked for again, once this one is up.
      if (failedBefore) {
        me.again = true;
        me.againFrom = s.expected;
        failedBefore = false;
      }
    }
    Error sendErr;
    while (me.pending.size() < me.window && !lane.quotaUsed()) {
      protocol::VPNPullNext m;
      m.sid = s.c.sid;
      m.ack = s.expected - 1;
      m.mode = me.again ? protocol::PullNextMode::again : protocol::PullNextMode::fresh;
      m.again = me.again ? me.againFrom : 0;
      m.budget = cfg.downloadBudget;
      Result<Bytes> pull = protocol::BuildVPNPullNext(m);
      if (!pull) {
        s.finish(pull.error());
        co_return;
      }
      const uint32_t id = nextRequestID();
      me.pending.push_back(id);
      if ((sendErr = co_await lane.send(id, *pull))) break;
    }
    if (s.done) co_return;
    if (sendErr) {
      lane.drop();
      failedBefore = true;
      co_await me.retry.afterFailure();
      continue;
    }
    Result<protocol::ResponseFrame> frame = co_await lane.receive();
    if (s.done) co_return;
    if (frame && frame->requestID != me.pending.front()) {
      frame = Error::make("request ID mismatch");
    }
    if (!frame) {
      lane.drop();  // what was in flight on it is asked for again on the next connection
      failedBefore = true;
      co_await me.retry.afterFailure();
      continue;
    }
    me.pending.pop_front();
    me.retry.success();
    me.window = std::min(me.window + 1, cfg.downloadsOutstanding);
    Result<protocol::VPNBatchData> data = protocol::ParseVPNBatchData(frame->payload);
    if (!data) {
      s.finish(data.error());
      co_return;
    }
    if (data->empty) {
      me.again = false;  // nothing more in flight from there: fresh packets from now on
      continue;
    }
    if (Error e = co_await deliver(s, *data)) {
      s.finish(std::move(e));
      co_return;
    }
  }
}

}  // namespace

LanesConfig laneSettingsFor(const BulkGrant& grant, uint32_t maxBatch,
                            const protocol::LaneSocketOptions& socket) {
  LanesConfig s;
  s.lanes = std::clamp<int64_t>(
      static_cast<int64_t>(grant.params.number(protocol::kParamLanes).value_or(1)), 1,
      protocol::kMaxLanes);
  // The server holds no more than its reorder bytes out of order, and only what is not yet
  // acknowledged can be.
  if (std::optional<uint64_t> r = grant.params.number(protocol::kParamReorderBytes)) {
    s.uploadWindowMax = std::min<int64_t>(s.uploadWindowMax, static_cast<int64_t>(*r));
  }
  s.uploadWindowMax = std::max<int64_t>(s.uploadWindowMax, 64 << 10);
  s.uploadWindowFloor = std::min(s.uploadWindowFloor, s.uploadWindowMax);
  if (maxBatch > 0) s.batchMax = std::min<size_t>(s.batchMax, maxBatch);
  s.socket = socket;
  return s;
}

LanePumps::LanePumps(vpnClient& c, LanesConfig s) : c_(c), s_(std::move(s)) {
  for (int64_t i = 0; i < s_.lanes; ++i) {
    upload.push_back(std::make_unique<pipeLane>(c.mainEx, c.laneSettings));
    download.push_back(std::make_unique<pipeLane>(c.downloadEx, c.laneSettings));
    upload.back()->useSocketOptions(s_.socket);
    download.back()->useSocketOptions(s_.socket);
  }
}

LanePumps::~LanePumps() = default;

asio::awaitable<void> LanePumps::closeUpload() {
  for (auto& l : upload) l->close();
  co_return;
}

asio::awaitable<void> LanePumps::closeDownload() {
  for (auto& l : download) l->close();
  co_return;
}

asio::awaitable<void> LanePumps::uploadLoop(std::shared_ptr<ErrorQueue> errors) {
  vpnClient& c = c_;
  auto sp = std::make_shared<UpState>(c, std::move(errors), s_);
  UpState& s = *sp;
  s.lanes.resize(upload.size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (size_t k = 0; k < upload.size(); ++k) {
    s.lanes[k].lane = upload[k].get();
    asio::co_spawn(ex, upSender(sp, k), logEscaped("lane upload sender"));
    asio::co_spawn(ex, upReceiver(sp, k), logEscaped("lane upload reader"));
  }

  std::vector<uint8_t> readBuf(kReadBufferSize);
  std::optional<std::vector<uint8_t>> carried;  // ready, but past the last batch's limit
  uint32_t seq = 0;
  while (!s.done) {
    if (static_cast<int64_t>(s.unackedBytes) >= s.window.window() ||
        s.unacked.size() >= kMaxBatches) {
      co_await waitForWake(s.wake);
      continue;
    }
    protocol::BatchBuilder batch = protocol::BatchBuilder::pushBatch(c.sid, seq);
    if (carried) {
      batch.add(*carried);
      carried.reset();
    } else {
      Result<size_t> n = co_await c.tun->read(readBuf);
      if (!n) {
        s.finish(n.error());
        break;
      }
      if (*n == 0) {
        co_await yieldOnce();
        continue;
      }
      batch.add(ByteView(readBuf.data(), *n));
    }
    // Whatever else is ready now joins, so nothing waits for a batch to fill.
    Error readErr;
    while (batch.size() < s_.batchMax) {
      Result<std::optional<size_t>> n = c.tun->readReady(readBuf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (!*n) break;
      if (**n == 0) continue;
      const ByteView p(readBuf.data(), **n);
      if (!batch.fits(p.size(), s_.batchMax)) {
        carried.emplace(p.begin(), p.end());
        break;
      }
      batch.add(p);
    }
    const uint32_t count = static_cast<uint32_t>(batch.count());
    const size_t bytes = batch.size() - protocol::kPushBatchHeader;
    UpBatch b;
    b.first = seq;
    b.end = seq + count;
    b.payload = std::make_shared<const Bytes>(batch.take());
    b.bytes = bytes;
    s.unacked.push_back(std::move(b));
    s.unackedBytes += bytes;
    seq += count;
    s.sentEnd = seq;
    // Counted when formed: from here on the pump sees to it that the server gets them.
    c.upPackets.fetch_add(count);
    c.upBytes.fetch_add(bytes - count * protocol::kBatchRecordHeader);
    s.wake.wakeAll();
    if (readErr) s.finish(readErr);
  }
}

asio::awaitable<void> LanePumps::downloadLoop(std::shared_ptr<ErrorQueue> errors) {
  auto sp = std::make_shared<DownState>(c_, std::move(errors));
  DownState& s = *sp;
  s.lanes.resize(download.size());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (size_t k = 1; k < download.size(); ++k) {
    s.lanes[k].lane = download[k].get();
    asio::co_spawn(ex, downLane(sp, k, s_), logEscaped("lane download"));
  }
  s.lanes[0].lane = download[0].get();
  co_await downLane(sp, 0, s_);
}

}  // namespace vx::client
