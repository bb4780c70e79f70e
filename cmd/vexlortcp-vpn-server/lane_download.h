// The download side of a session with the lanes capability (docs/protocol.md, "Lanes"):
// return packets waiting to be handed out, apart from those handed out and not yet
// acknowledged. A packet gets its number when it is handed out, so that whatever order the
// waiting part serves packets in, the numbers a client writes in are consecutive.
//
// - The waiting part is bounded by packets (the session's --vpn-buffered-packets), as a
//   version 1 session's whole queue is.
// - The part in flight is bounded by bytes: a window that grows toward the path's
//   bandwidth-delay product as the acknowledgements show it (flow/window.h), up to a
//   ceiling. A request finds at least one packet while the part in flight is under the
//   ceiling, so that a window that lags behind the path never makes a request wait for an
//   acknowledgement that may come behind it on the same connection; at the ceiling nothing
//   more is handed out.
// - In flight, the numbers are consecutive from the oldest unacknowledged one, so an
//   acknowledgement drops a prefix and a packet asked for again is found by its distance
//   from that one.
//
// Not locked by itself: every call is made under the owning session's mu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "internal/flow/window.h"
#include "internal/protocol/bulk.h"

namespace vx::server {

class LaneDownload {
 public:
  using Clock = flow::Clock;

  struct Limits {
    int64_t maxWaiting = 2048;     // packets
    int64_t windowFloor = 256 << 10;  // bytes in flight the window starts at
    int64_t windowMax = 16 << 20;  // bytes in flight at most
  };

  // Numbers the first packet it hands out `firstNumber`.
  LaneDownload(const Limits& limits, uint32_t firstNumber);

  // A copy of a return packet joins the waiting part; false when that is full.
  bool enqueue(std::span<const uint8_t> packet, Clock::time_point now);

  // Drops every packet in flight numbered at or before `ack` in serial order (an `ack`
  // before the oldest one in flight drops nothing, one past the newest drops them all).
  // Returns the bytes dropped.
  size_t acknowledge(uint32_t ack, Clock::time_point now);

  // Hands out waiting packets into `reply`, a BATCH DATA builder begun at nextNumber():
  // while they fit `budget` bytes, `most` packets, the frame limit and the window, but at
  // least one whole packet while anything waits and the part in flight is under the
  // ceiling. Returns how many.
  size_t handOut(protocol::BatchBuilder& reply, uint32_t budget, size_t most,
                 Clock::time_point now);
  // Where a request for packets again from `from` starts: `from`, or the oldest packet in
  // flight when `from` has been acknowledged already.
  uint32_t againFrom(uint32_t from) const {
    return protocol::seqBefore(from, oldest_) ? oldest_ : from;
  }
  // Puts the packets in flight from `from` on, consecutive, into `reply`, a builder begun
  // at `from`, within the same bounds but the window (they are in flight already). 0 when
  // `from` is not in flight.
  // At most the packets before `until`.
  size_t again(uint32_t from, uint32_t until, protocol::BatchBuilder& reply, uint32_t budget,
               size_t most) const;

  // Whether handOut would hand out anything now.
  bool canHandOut() const { return !waiting_.empty() && inFlightBytes_ < limits_.windowMax; }
  bool inFlight(uint32_t n) const { return n - oldest_ < flight_.size(); }
  uint32_t nextNumber() const { return oldest_ + static_cast<uint32_t>(flight_.size()); }

  size_t waitingPackets() const { return waiting_.size(); }
  size_t inFlightPackets() const { return flight_.size(); }
  int64_t inFlightBytes() const { return inFlightBytes_; }
  // Every byte held, waiting or in flight: what the session gives back to the budget at
  // its end.
  size_t heldBytes() const { return waitingBytes_ + static_cast<size_t>(inFlightBytes_); }
  const flow::PathWindow& window() const { return window_; }

  // Every packet waiting and in flight, oldest first, for a session whose queue changes
  // hands (tests, the session's end).
  template <class F>
  void forEachHeld(F&& f) const {
    for (const Flight& p : flight_) f(std::span<const uint8_t>(p.bytes));
    for (const Waiting& p : waiting_) f(std::span<const uint8_t>(p.bytes));
  }

 private:
  struct Waiting {
    std::vector<uint8_t> bytes;
    Clock::time_point since;
  };
  struct Flight {
    std::vector<uint8_t> bytes;
    flow::PathWindow::Stamp stamp;
  };

  Limits limits_;
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  std::deque<Flight> flight_;  // numbered oldest_, oldest_ + 1, ...
  uint32_t oldest_;
  int64_t inFlightBytes_ = 0;
  flow::PathWindow window_;
};

}  // namespace vx::server
