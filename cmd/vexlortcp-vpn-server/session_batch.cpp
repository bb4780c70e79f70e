// The session's side of the bulk extension (docs/protocol.md): batched uploads under the
// upload lock, and batched downloads, which look at the same queue as a base PULL and wait
// in the same wait loop (session.cpp). Concurrency model: see session.h.
#include "cmd/vexlortcp-vpn-server/session.h"

#include <cinttypes>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "internal/common/output.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/codec.h"

namespace vx::server {

SessionCaps vpnSession::settleCaps(const SessionCaps& proposed) {
  std::lock_guard<std::mutex> lock(capsMu_);
  if (!capsSettled_.load(std::memory_order_relaxed)) {
    caps_ = proposed;
    if (caps_.has(protocol::kCapLanes)) startLanes(caps_);
    capsSettled_.store(true, std::memory_order_release);
  }
  return caps_;
}

SessionCaps vpnSession::caps() const {
  if (!capsSettled_.load(std::memory_order_acquire)) return SessionCaps();
  return caps_;
}

Result<vpnSession::BatchPushResult> vpnSession::pushBatch(
    uint32_t first, std::span<const protocol::ByteView> batch,
    std::span<const offload::OffloadHeader> headers, std::span<const Error> unreadable) {
  std::lock_guard<std::mutex> upLock(upMu);
  BatchPushResult r;
  if (Error e = applyBatchLocked(first, batch, r, headers, unreadable)) return e;
  touch();  // a batch of resends only is still a sign of life
  r.next = expectedUp;
  return r;
}

Error vpnSession::applyBatchLocked(uint32_t first, std::span<const protocol::ByteView> batch,
                                   BatchPushResult& r,
                                   std::span<const offload::OffloadHeader> headers,
                                   std::span<const Error> unreadable) {
  uint32_t n = first;
  const std::unique_ptr<UploadBatch> joined = sink->beginBatch();
  for (size_t i = 0; i < batch.size(); ++i) {
    const protocol::ByteView packet = batch[i];
    if (protocol::seqBefore(n, expectedUp)) {  // accepted before: a resend
      ++n;
      continue;
    }
    if (n != expectedUp) {
      // Nothing of this batch was applied, so nothing is held back either.
      return Error::make(strprintf("upload sequence %" PRIu32 " expected %" PRIu32, n, expectedUp));
    }
    // A whole packet ends any base reassembly of the same number.
    haveCurrent = false;
    currentBuf = std::vector<uint8_t>();
    const offload::OffloadHeader h = i < headers.size() ? headers[i] : offload::OffloadHeader{};
    Error err = i < unreadable.size() && unreadable[i]
                    ? sink->refuseMalformed(unreadable[i])
                    : sink->accept(Uploader{ipv4, ipv6, *this}, h, packet, joined.get());
    if (err) {
      if (r.refused == 0) r.firstRefusal = err.message();
      ++r.refused;
    } else {
      lastComplete = n;
      lastCompleteTotal = static_cast<int64_t>(packet.size());
      haveLastComplete = true;
      // Counted as the kernel counts them: a super-packet as its segments.
      const offload::WireCount c = offload::CountSegments(h, packet.size());
      countUp(c.bytes, c.packets);
      if (debug != nullptr && debug->packets) {
        packetf(debug, "UP sid=%s seq=%" PRIu32 " bytes=%zu",
                protocol::shortSessionTag(sid).c_str(), n, packet.size());
      }
    }
    ++expectedUp;
    ++n;
  }
  if (joined) {
    UploadBatch::Outcome held = joined->finish();
    if (held.refused > 0) {
      if (r.refused == 0) r.firstRefusal = held.first.message();
      r.refused += held.refused;
      uncountUp(held.bytes, held.segments);
    }
  }
  return Error();
}

bool vpnSession::pullBatchPassLocked(uint32_t ack, uint32_t from, uint32_t budgetBytes,
                                     std::optional<Result<BatchPullResult>>& done) {
  touchLocked();
  dropAcknowledgedLocked(ack, from);
  auto it = packets.find(from);
  if (it == packets.end()) {
    if (closed) {
      done.emplace(closedConnectionError());
      return false;
    }
    return true;
  }
  protocol::BatchBuilder reply = protocol::BatchBuilder::dataBatch(from);
  const auto most = static_cast<size_t>(batchReplyPackets());
  size_t taken = 0;
  uint32_t n = from;
  while (it != packets.end()) {
    const size_t len = it->second.size();
    if (reply.count() > 0 && (reply.count() >= most || taken + len > budgetBytes ||
                              !reply.fits(len, protocol::kMaxFramePayload))) {
      break;
    }
    // A session with offload records keeps each packet behind its prefix.
    if (offloadRecords_.load(std::memory_order_relaxed)) {
      reply.addOffloadBody(it->second);
    } else {
      reply.add(it->second);
    }
    taken += len;
    it = packets.find(++n);
  }
  servedLocked(n);
  done.emplace(BatchPullResult{reply.take(), n});
  return false;
}

void vpnSession::acknowledge(uint32_t ack, uint32_t from) {
  std::lock_guard<std::mutex> lock(mu);
  touchLocked();
  dropAcknowledgedLocked(ack, from);
}

asio::awaitable<Result<vpnSession::BatchPullResult>> vpnSession::pullBatch(uint32_t ack,
                                                                           uint32_t from,
                                                                           uint32_t budgetBytes,
                                                                           Duration wait) {
  std::optional<Result<BatchPullResult>> done;
  auto look = [&] { return pullBatchPassLocked(ack, from, budgetBytes, done); };
  if (co_await waitFor(from, wait, Look(look), nullptr) == WaitEnd::Looked) {
    co_return std::move(*done);
  }
  co_return BatchPullResult{protocol::Bytes(), from};
}

}  // namespace vx::server
