// See lane_download.h.
#include "cmd/vexlortcp-vpn-server/lane_download.h"

#include <algorithm>

#include "internal/protocol/codec.h"

namespace vx::server {

namespace {

using protocol::seqBefore;

constexpr size_t kMaxPacket = 65535;

// Whether a packet of `len` bytes joins a reply that holds `count` packets of `taken` bytes.
bool joins(const protocol::BatchBuilder& reply, size_t len, size_t taken, uint32_t budget,
           size_t most) {
  if (reply.count() == 0) return true;  // at least one whole packet
  return reply.count() < most && taken + len <= budget &&
         reply.fits(len, protocol::kMaxFramePayload);
}

}  // namespace

LaneDownload::LaneDownload(const Limits& limits, uint32_t firstNumber)
    : limits_(limits),
      oldest_(firstNumber),
      window_(limits.windowFloor, limits.windowMax) {}

bool LaneDownload::enqueue(std::span<const uint8_t> packet, Clock::time_point now) {
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  if (static_cast<int64_t>(waiting_.size()) >= limits_.maxWaiting) return false;
  waiting_.push_back(Waiting{std::vector<uint8_t>(packet.begin(), packet.end()), now});
  waitingBytes_ += packet.size();
  return true;
}

size_t LaneDownload::acknowledge(uint32_t ack, Clock::time_point now) {
  if (flight_.empty() || protocol::seqBefore(ack, oldest_)) return 0;
  const size_t upTo = std::min<size_t>(ack - oldest_ + 1, flight_.size());
  size_t freed = 0;
  for (size_t i = 0; i < upTo; ++i) freed += flight_[i].bytes.size();
  const flow::PathWindow::Stamp newest = flight_[upTo - 1].stamp;
  flight_.erase(flight_.begin(), flight_.begin() + static_cast<std::ptrdiff_t>(upTo));
  oldest_ += static_cast<uint32_t>(upTo);
  inFlightBytes_ -= static_cast<int64_t>(freed);
  window_.acknowledged(static_cast<int64_t>(freed), newest, now);
  return freed;
}

size_t LaneDownload::handOut(protocol::BatchBuilder& reply, uint32_t budget, size_t most,
                             Clock::time_point now) {
  size_t taken = 0;
  size_t n = 0;
  while (!waiting_.empty() && inFlightBytes_ < limits_.windowMax) {
    const size_t len = waiting_.front().bytes.size();
    if (n > 0 && inFlightBytes_ + static_cast<int64_t>(len) > window_.window()) break;
    if (!joins(reply, len, taken, budget, most)) break;
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    waitingBytes_ -= len;
    reply.add(w.bytes);
    taken += len;
    ++n;
    inFlightBytes_ += static_cast<int64_t>(len);
    flight_.push_back(Flight{std::move(w.bytes), window_.stamp(now)});
  }
  return n;
}

size_t LaneDownload::again(uint32_t from, uint32_t until, protocol::BatchBuilder& reply,
                           uint32_t budget, size_t most) const {
  if (!inFlight(from) || !seqBefore(from, until)) return 0;
  const size_t end = std::min<size_t>(flight_.size(), (from - oldest_) + (until - from));
  size_t taken = 0;
  size_t n = 0;
  for (size_t i = from - oldest_; i < end; ++i) {
    const std::vector<uint8_t>& p = flight_[i].bytes;
    if (!joins(reply, p.size(), taken, budget, most)) break;
    reply.add(p);
    taken += p.size();
    ++n;
  }
  return n;
}

}  // namespace vx::server
