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
    uint32_t first, std::span<const protocol::ByteView> batch) {
  std::lock_guard<std::mutex> upLock(upMu);
  BatchPushResult r;
  if (Error e = applyBatchLocked(first, batch, r)) return e;
  touch();  // a batch of resends only is still a sign of life
  r.next = expectedUp;
  return r;
}

Error vpnSession::applyBatchLocked(uint32_t first, std::span<const protocol::ByteView> batch,
                                   BatchPushResult& r) {
  uint32_t n = first;
  for (const protocol::ByteView packet : batch) {
    if (protocol::seqBefore(n, expectedUp)) {  // accepted before: a resend
      ++n;
      continue;
    }
    if (n != expectedUp) {
      return Error::make(strprintf("upload sequence %" PRIu32 " expected %" PRIu32, n, expectedUp));
    }
    // A whole packet ends any base reassembly of the same number.
    haveCurrent = false;
    currentBuf = std::vector<uint8_t>();
    if (Error err = sink->accept(Uploader{ipv4, ipv6, *this}, packet)) {
      if (r.refused == 0) r.firstRefusal = err.message();
      ++r.refused;
    } else {
      lastComplete = n;
      lastCompleteTotal = static_cast<int64_t>(packet.size());
      haveLastComplete = true;
      countUp(packet.size());
      if (debug != nullptr && debug->packets) {
        packetf(debug, "UP sid=%s seq=%" PRIu32 " bytes=%zu",
                protocol::shortSessionTag(sid).c_str(), n, packet.size());
      }
    }
    ++expectedUp;
    ++n;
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
    reply.add(it->second);
    taken += len;
    it = packets.find(++n);
  }
  done.emplace(BatchPullResult{reply.take(), n});
  return false;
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
