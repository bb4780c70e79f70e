// See lane_download.h.
#include "cmd/vexlortcp-vpn-server/lane_download.h"

#include <algorithm>

#include "internal/flow/flow_key.h"
#include "internal/protocol/codec.h"

namespace vx::server {

namespace {

using protocol::seqBefore;

constexpr size_t kMaxPacket = 65535;

// Whether a packet of `len` bytes joins a reply that holds `taken` bytes.
bool joins(const protocol::BatchBuilder& reply, size_t len, size_t taken, uint32_t budget,
           size_t most) {
  if (reply.count() == 0) return true;  // at least one whole packet
  return reply.count() < most && taken + len <= budget &&
         reply.fits(len, protocol::kMaxFramePayload);
}

flow::FlowQueue::Options queueOptions(const LaneDownload::Limits& l) {
  flow::FlowQueue::Options o;
  const size_t lanes = std::max<size_t>(1, l.lanes);
  o.maxPackets = std::max<size_t>(1, static_cast<size_t>(std::max<int64_t>(1, l.maxWaiting)) / lanes);
  o.target = l.queueTarget;
  // Without a delay target one bucket: every packet one flow, served in arrival order, a
  // full queue refusing the newcomer.
  if (l.queueTarget <= LaneDownload::Clock::duration::zero()) o.buckets = 1;
  return o;
}

}  // namespace

LaneDownload::LaneDownload(const Limits& limits, uint32_t firstNumber)
    : limits_(limits),
      flowLanes_(std::max<size_t>(1, limits.lanes)),
      queues_(std::max<size_t>(1, limits.lanes), flow::FlowQueue(queueOptions(limits))),
      oldest_(firstNumber),
      window_(limits.windowFloor, limits.windowMax) {}

std::optional<size_t> LaneDownload::enqueue(std::span<const uint8_t> packet,
                                            Clock::time_point now, Counts& counts) {
  if (packet.empty() || packet.size() > kMaxPacket) return std::nullopt;
  const uint32_t flow = flow::FlowHash(packet, limits_.flowSeed);
  const size_t lane = flowLanes_.laneOf(flow, packet.size(), now);
  // Full, and this flow holds the most: its newcomer is refused, as a single queue's tail
  // drop refuses it, and the sender learns it at once.
  if (!queues_[lane].admits(flow)) return std::nullopt;
  queues_[lane].push(std::vector<uint8_t>(packet.begin(), packet.end()), flow, now, counts);
  return lane;
}

size_t LaneDownload::acknowledge(uint32_t ack, Clock::time_point now) {
  if (flight_.empty() || seqBefore(ack, oldest_)) return 0;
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

size_t LaneDownload::handOut(size_t lane, protocol::BatchBuilder& reply, uint32_t budget,
                             size_t most, Clock::time_point now, Counts& counts) {
  flow::FlowQueue& q = queues_[lane];
  size_t taken = 0;
  size_t n = 0;
  while (inFlightBytes_ < limits_.windowMax) {
    std::optional<flow::FlowQueue::Packet> p = q.pop(now, counts);
    if (!p) break;
    const size_t len = p->bytes.size();
    if ((n > 0 && inFlightBytes_ + static_cast<int64_t>(len) > window_.window()) ||
        !joins(reply, len, taken, budget, most)) {
      q.unpop(std::move(*p));
      break;
    }
    reply.add(p->bytes);
    taken += len;
    ++n;
    inFlightBytes_ += static_cast<int64_t>(len);
    flight_.push_back(Flight{std::move(p->bytes), window_.stamp(now)});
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

size_t LaneDownload::waitingPackets() const {
  size_t n = 0;
  for (const flow::FlowQueue& q : queues_) n += q.packets();
  return n;
}

size_t LaneDownload::heldBytes() const {
  size_t n = static_cast<size_t>(inFlightBytes_);
  for (const flow::FlowQueue& q : queues_) n += q.bytes();
  return n;
}

}  // namespace vx::server
