// The download side of a session with the lanes capability (docs/protocol.md, "Lanes"):
// return packets waiting to be handed out, apart from those handed out and not yet
// acknowledged.
//
// - Waiting: in arrival order, or (with a delay target) in a queue served per inner flow (flow/flow_queue.h), so a
//   bulk flow does not make an interactive one wait behind it and what kept waiting too
//   long is dropped or marked, telling the inner TCP to slow down. It can keep one queue
//   per lane, each inner flow kept to one lane (flow/flow_lanes.h), a PULL NEXT of lane k
//   taking from lane k's queue only; the session uses one (see startLanes). All queues
//   together hold at most the session's --vpn-buffered-packets, as a version 1 session's
//   whole queue does.
// - A packet gets its number when it is handed out, so the numbers are consecutive in the
//   order of hand-out, whichever lane asked.
// - In flight (handed out, not acknowledged): bounded by bytes, a window that grows toward
//   the path's bandwidth-delay product as the acknowledgements show it (flow/window.h), up
//   to a ceiling. A request finds at least one packet while the part in flight is under the
//   ceiling, so that a window that lags behind the path never makes a request wait for an
//   acknowledgement that may come behind it on the same connection; at the ceiling nothing
//   more is handed out. The numbers in flight are consecutive from the oldest
//   unacknowledged one: an acknowledgement drops a prefix, and a packet asked for again is
//   found by its distance from that one.
//
// Not locked by itself: every call is made under the owning session's mu.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "internal/flow/flow_lanes.h"
#include "internal/flow/flow_queue.h"
#include "internal/flow/window.h"
#include "internal/protocol/bulk.h"

namespace vx::server {

class LaneDownload {
 public:
  using Clock = flow::Clock;
  using Counts = flow::FlowQueue::Counts;  // what the queues dropped or marked

  struct Limits {
    int64_t maxWaiting = 2048;        // packets, all lanes together
    int64_t windowFloor = 256 << 10;  // bytes in flight the window starts at
    int64_t windowMax = 16 << 20;     // bytes in flight at most
    size_t lanes = 1;
    // Zero: one queue in arrival order; else a queue per inner flow with this delay target.
    Clock::duration queueTarget = Clock::duration::zero();
    uint64_t flowSeed = 0;            // of the flow hash
  };

  // Numbers the first packet it hands out `firstNumber`.
  LaneDownload(const Limits& limits, uint32_t firstNumber);

  // A copy of a return packet waits on its flow's lane; returns the lane. When the lane's
  // queue is full another flow's oldest packet gives way (counted), or, when this flow holds
  // the most, the packet is refused: nullopt, as for an empty packet or one over 65535 bytes.
  std::optional<size_t> enqueue(std::span<const uint8_t> packet, Clock::time_point now, Counts& counts);

  // Drops every packet in flight numbered at or before `ack` in serial order (an `ack`
  // before the oldest one in flight drops nothing, one past the newest drops them all).
  // Returns the bytes dropped.
  size_t acknowledge(uint32_t ack, Clock::time_point now);

  // Hands out packets waiting on `lane` into `reply`, a BATCH DATA builder begun at
  // nextNumber(): while they fit `budget` bytes, `most` packets, the frame limit and the
  // window, but at least one whole packet while any waits there and the part in flight is
  // under the ceiling. What the delay target drops on the way is counted. Returns how many.
  size_t handOut(size_t lane, protocol::BatchBuilder& reply, uint32_t budget, size_t most,
                 Clock::time_point now, Counts& counts);
  // Where a request for packets again from `from` starts: `from`, or the oldest packet in
  // flight when `from` has been acknowledged already.
  uint32_t againFrom(uint32_t from) const {
    return protocol::seqBefore(from, oldest_) ? oldest_ : from;
  }
  // Puts the packets in flight from `from` on, consecutive, up to but not including
  // `until`, into `reply`, a builder begun at `from`, within the bounds of handOut but the
  // window (they are in flight already). 0 when `from` is not in flight.
  size_t again(uint32_t from, uint32_t until, protocol::BatchBuilder& reply, uint32_t budget,
               size_t most) const;

  // Whether handOut(lane) would hand out anything now (or let the delay target drop).
  bool canHandOut(size_t lane) const {
    return !queues_[lane].empty() && inFlightBytes_ < limits_.windowMax;
  }
  bool inFlight(uint32_t n) const { return n - oldest_ < flight_.size(); }
  uint32_t nextNumber() const { return oldest_ + static_cast<uint32_t>(flight_.size()); }

  size_t lanes() const { return queues_.size(); }
  size_t waitingPackets() const;
  size_t inFlightPackets() const { return flight_.size(); }
  int64_t inFlightBytes() const { return inFlightBytes_; }
  // Every byte held, waiting or in flight: what the session gives back to the budget at
  // its end.
  size_t heldBytes() const;
  const flow::PathWindow& window() const { return window_; }

 private:
  struct Flight {
    std::vector<uint8_t> bytes;
    flow::PathWindow::Stamp stamp;
  };

  Limits limits_;
  flow::FlowLanes flowLanes_;
  std::vector<flow::FlowQueue> queues_;  // one per lane
  std::deque<Flight> flight_;            // numbered oldest_, oldest_ + 1, ...
  uint32_t oldest_;
  int64_t inFlightBytes_ = 0;
  flow::PathWindow window_;
};

}  // namespace vx::server
