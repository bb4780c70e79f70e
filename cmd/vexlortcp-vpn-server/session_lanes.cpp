// The session's side of the lanes capability (docs/protocol.md, "Lanes"): uploads that
// come over several connections put back in sequence order, and downloads numbered as they
// are handed out to whichever connection asks. Concurrency model: see session.h; the
// download side is lanes_ under mu, the upload side held_ under upMu.
#include <algorithm>
#include <cinttypes>
#include <random>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/common/output.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"

namespace vx::server {

namespace {

// The most packets one PULL NEXT reply carries: a client keeps many requests outstanding
// and each reply's packets reach its TUN only once the whole reply is in, so replies stay
// small (their budget, 32 KiB from our client, decides first).
constexpr size_t kMostPerReply = 64;

// The seed of the sessions' flow hash: drawn once per process, so that which flows share a
// queue cannot be worked out from outside.
uint64_t processFlowSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

void vpnSession::startLanes(const SessionCaps& caps) {
  std::lock_guard<std::mutex> upLock(upMu);
  std::lock_guard<std::mutex> lock(mu);
  LaneDownload::Limits limits;
  limits.maxWaiting = maxPackets;
  limits.windowMax = std::max<int64_t>(caps.windowMax, 1);
  limits.windowFloor = std::min<int64_t>(limits.windowFloor, limits.windowMax);
  // One queue for the session: the client puts every lane's packets back in number order,
  // so a flow kept to one lane would still wait behind a gap on another.
  limits.lanes = 1;
  limits.queueTarget = std::chrono::duration_cast<Clock::duration>(caps.queueTarget);
  uint64_t sidBits = 0;
  for (const uint8_t b : sid) sidBits = (sidBits << 8 | b) ^ (sidBits >> 56);
  limits.flowSeed = processFlowSeed() ^ sidBits;
  // Packets that came before the grant (between OPEN and CAPS) wait in the new queue in
  // their order; none has been handed out, so numbering goes on from the first of them.
  const uint32_t firstNumber = nextDown - static_cast<uint32_t>(packets.size());
  lanes_ = std::make_unique<LaneDownload>(limits, firstNumber);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>*>> queued;
  for (auto& [n, p] : packets) queued.emplace_back(n - firstNumber, &p);
  std::sort(queued.begin(), queued.end());
  const auto now = Clock::now();
  LaneDownload::Counts counts;
  for (const auto& [offset, p] : queued) {
    if (!lanes_->enqueue(*p, now, counts) && budget) budget->give(p->size());
  }
  if (budget && counts.droppedBytes != 0) budget->give(counts.droppedBytes);
  packets.clear();
  // Their bytes are the lane queue's to account for from now on (heldBytes()).
  queuedBytes_.store(0, std::memory_order_relaxed);
  lanesOn_.store(true, std::memory_order_release);
}

bool vpnSession::enqueueLanes(std::span<const uint8_t> packet) {
  PullWaiters::Woken woken;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    if (budget && !budget->take(packet.size())) {
      if (debug != nullptr) debug->dropped.fetch_add(1, std::memory_order_relaxed);
      if (infoOn(debug)) droppedAtLimitLocked(false);
      return false;
    }
    // A full queue makes room from its fattest flow or refuses the packet; what it dropped
    // goes back to the budget.
    LaneDownload::Counts counts;
    const bool queued = lanes_->enqueue(packet, Clock::now(), counts).has_value();
    if (!queued) {
      counts.droppedBytes += packet.size();
      ++counts.droppedPackets;
    }
    if (budget && counts.droppedBytes != 0) budget->give(counts.droppedBytes);
    if (debug != nullptr && counts.droppedPackets != 0) {
      debug->dropped.fetch_add(counts.droppedPackets, std::memory_order_relaxed);
    }
    if (counts.droppedPackets != 0 && infoOn(debug)) droppedAtLimitLocked(true);
    if (!queued) return false;
    touchLocked();
    // Counted before any pull can see the packet.
    countDown(packet.size());
    // One waiting pull can take it; one woken for nothing looks and waits again.
    waiters.takeAny(woken, 1);
  }
  PullWaiters::wake(woken);
  if (debug != nullptr && debug->packets) {
    packetf(debug, "QUEUE sid=%s bytes=%zu", protocol::shortSessionTag(sid).c_str(),
            packet.size());
  }
  return true;
}

Result<vpnSession::BatchPushResult> vpnSession::pushLanes(
    uint32_t first, std::span<const protocol::ByteView> batch) {
  std::lock_guard<std::mutex> upLock(upMu);
  BatchPushResult r;
  if (protocol::seqBefore(expectedUp, first)) {
    // Ahead of a gap: held, once, until the batches before it have come.
    const bool known = std::any_of(held_.begin(), held_.end(),
                                   [&](const HeldBatch& h) { return h.first == first; });
    if (!known) {
      size_t bytes = 0;
      for (const protocol::ByteView p : batch) bytes += p.size();
      if (heldBytes_ + bytes > static_cast<size_t>(caps().reorderBytes)) {
        return Error::make("upload reorder buffer full");
      }
      HeldBatch h{first, {}, bytes};
      h.packets.reserve(batch.size());
      for (const protocol::ByteView p : batch) h.packets.emplace_back(p.begin(), p.end());
      held_.push_back(std::move(h));
      heldBytes_ += bytes;
    }
    touch();
    r.next = expectedUp;
    return r;
  }
  if (Error e = applyBatchLocked(first, batch, r)) return e;  // no gap can be left
  // Every held batch that now begins at or before the expected number goes on from it; one
  // that lies wholly before it was a resend.
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < held_.size(); ++i) {
      if (protocol::seqBefore(expectedUp, held_[i].first)) continue;
      HeldBatch h = std::move(held_[i]);
      held_[i] = std::move(held_.back());
      held_.pop_back();
      heldBytes_ -= h.bytes;
      std::vector<protocol::ByteView> views(h.packets.begin(), h.packets.end());
      if (Error e = applyBatchLocked(h.first, views, r)) return e;
      more = true;
      break;
    }
  }
  touch();
  r.next = expectedUp;
  return r;
}

asio::awaitable<Result<vpnSession::BatchPullResult>> vpnSession::pullNext(
    const protocol::VPNPullNext& m, Duration wait, BatchCursor* cursor) {
  std::optional<Result<BatchPullResult>> done;
  // Drops what the request acknowledges, giving the bytes back to the budget.
  auto acknowledgeLocked = [&] {
    const size_t freed = lanes_->acknowledge(m.ack, Clock::now());
    if (budget && freed != 0) budget->give(freed);
  };
  if (m.mode == protocol::PullNextMode::again) {
    std::lock_guard<std::mutex> lock(mu);
    touchLocked();
    acknowledgeLocked();
    BatchCursor here;
    BatchCursor& pass = cursor != nullptr ? *cursor : here;
    if (!pass.have) pass = BatchCursor{true, m.again, lanes_->nextNumber()};
    uint32_t from = m.again;
    if (protocol::seqBefore(from, pass.next)) from = pass.next;
    from = lanes_->againFrom(from);
    protocol::BatchBuilder reply = protocol::BatchBuilder::dataBatch(from);
    const size_t n = lanes_->again(from, pass.until, reply, m.budget, kMostPerReply);
    if (n == 0) co_return BatchPullResult{protocol::Bytes(), from};
    pass.next = from + static_cast<uint32_t>(n);
    co_return BatchPullResult{reply.take(), pass.next};
  }
  auto look = [&] {
    touchLocked();
    acknowledgeLocked();
    if (lanes_->canHandOut(0)) {
      const uint32_t from = lanes_->nextNumber();
      protocol::BatchBuilder reply = protocol::BatchBuilder::dataBatch(from);
      LaneDownload::Counts counts;
      const size_t n =
          lanes_->handOut(0, reply, m.budget, kMostPerReply, Clock::now(), counts);
      // What waited past the delay target and was dropped on the way out.
      if (budget && counts.droppedBytes != 0) budget->give(counts.droppedBytes);
      if (debug != nullptr && counts.droppedPackets != 0) {
        debug->dropped.fetch_add(counts.droppedPackets, std::memory_order_relaxed);
      }
      if (n > 0) {
        done.emplace(BatchPullResult{reply.take(), from + static_cast<uint32_t>(n)});
        return false;
      }
    }
    if (closed) {
      done.emplace(closedConnectionError());
      return false;
    }
    return true;
  };
  if (co_await waitFor(0, wait, Look(look), nullptr, /*any=*/true) == WaitEnd::Looked) {
    co_return std::move(*done);
  }
  co_return BatchPullResult{protocol::Bytes(), 0};
}

vpnSession::LaneStats vpnSession::laneStats() {
  std::lock_guard<std::mutex> lock(mu);
  LaneStats s;
  if (!lanes_) return s;
  s.waiting = lanes_->waitingPackets();
  s.inFlight = lanes_->inFlightPackets();
  s.inFlightBytes = lanes_->inFlightBytes();
  s.window = lanes_->window().window();
  return s;
}

}  // namespace vx::server
