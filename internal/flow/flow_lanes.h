// Which lane (connection) carries each inner flow of a lanes session, on both ends: a flow
// keeps its lane while it is active, so its packets stay in order on one TCP connection
// and a segment lost on another connection never holds them back. A flow that is new, or
// has been idle long enough for its last packets to have arrived, goes to the lane with
// the fewest active flows, and among those to the one that carried the fewest bytes
// lately: so one bulk transfer and a ping end up on lanes of their own when there are two.
//
// Not thread-safe: its owner's lock guards it. Pure: it reads no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vx::flow {

using Clock = std::chrono::steady_clock;

class FlowLanes {
 public:
  // `idle`: how long a flow must carry nothing before it may change lanes.
  explicit FlowLanes(size_t lanes, Clock::duration idle = std::chrono::seconds(1));

  // The lane of a packet of `flow` (FlowHash) of `bytes` bytes, at `now`.
  size_t laneOf(uint32_t flow, size_t bytes, Clock::time_point now);

  size_t lanes() const { return lanes_.size(); }
  size_t activeFlows(size_t lane) const { return lanes_[lane].flows; }
  size_t flows() const { return flows_.size(); }

 private:
  struct Entry {
    uint32_t lane = 0;
    Clock::time_point last{};
  };
  struct Lane {
    size_t flows = 0;  // entries assigned to it, not yet expired
    double recentBytes = 0;  // decaying by half every `idle`
    Clock::time_point decayed{};
  };
  void expire(Clock::time_point now);
  double recent(Lane& l, Clock::time_point now);

  Clock::duration idle_;
  std::vector<Lane> lanes_;
  std::unordered_map<uint32_t, Entry> flows_;
  Clock::time_point lastSweep_{};
};

// Which sequence numbers have been seen (an upload applied, a download written) when they
// may come in any order and more than once: every number before base() has been, and of
// those after it, the ones marked. base() - 1 is what a cumulative acknowledgement says.
class SeenWindow {
 public:
  explicit SeenWindow(uint32_t base = 0, uint32_t span = 1u << 20) : base_(base), span_(span) {}

  enum class Mark { fresh, seen, tooFar };
  // Marks n as seen: fresh the first time; seen again and again; tooFar (nothing marked)
  // when it lies `span` or more past base().
  Mark mark(uint32_t n);
  bool seen(uint32_t n) const;
  uint32_t base() const { return base_; }
  // The numbers marked past base().
  size_t ahead() const { return aheadCount_; }

 private:
  uint32_t base_;
  uint32_t span_;
  std::deque<uint8_t> bits_;  // bits_[i]: base_ + i seen (never true at i == 0)
  size_t aheadCount_ = 0;
};

}  // namespace vx::flow
