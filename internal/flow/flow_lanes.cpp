#include "internal/flow/flow_lanes.h"

#include <algorithm>
#include <cmath>


namespace vx::flow {

namespace {

bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

FlowLanes::FlowLanes(size_t lanes, Clock::duration idle)
    : idle_(idle), lanes_(std::max<size_t>(1, lanes)) {}

double FlowLanes::recent(Lane& l, Clock::time_point now) {
  if (now > l.decayed) {
    const double halves = std::chrono::duration<double>(now - l.decayed).count() /
                          std::chrono::duration<double>(idle_).count();
    l.recentBytes *= std::exp2(-halves);
    l.decayed = now;
  }
  return l.recentBytes;
}

void FlowLanes::expire(Clock::time_point now) {
  // Every idle period at most, or when the table grows large: so the work per packet stays
  // small and the table as big as the flows of the last period or two.
  if (now - lastSweep_ < idle_ && flows_.size() < 4096) return;
  lastSweep_ = now;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second.last >= idle_) {
      --lanes_[it->second.lane].flows;
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t FlowLanes::laneOf(uint32_t flow, size_t bytes, Clock::time_point now) {
  if (lanes_.size() == 1) return 0;
  auto it = flows_.find(flow);
  if (it != flows_.end() && now - it->second.last >= idle_) {
    --lanes_[it->second.lane].flows;  // idle long enough: it may move
    flows_.erase(it);
    it = flows_.end();
  }
  if (it == flows_.end()) {
    expire(now);
    size_t best = 0;
    for (size_t i = 1; i < lanes_.size(); ++i) {
      const Lane& a = lanes_[i];
      const Lane& b = lanes_[best];
      if (a.flows < b.flows || (a.flows == b.flows && recent(lanes_[i], now) < recent(lanes_[best], now))) {
        best = i;
      }
    }
    ++lanes_[best].flows;
    it = flows_.emplace(flow, Entry{static_cast<uint32_t>(best), now}).first;
  }
  it->second.last = now;
  Lane& l = lanes_[it->second.lane];
  recent(l, now);
  l.recentBytes += static_cast<double>(bytes);
  return it->second.lane;
}

SeenWindow::Mark SeenWindow::mark(uint32_t n) {
  if (before(n, base_)) return Mark::seen;
  const uint32_t d = n - base_;
  if (d >= span_) return Mark::tooFar;
  if (d < bits_.size() && bits_[d]) return Mark::seen;
  if (d == 0) {
    ++base_;
    if (!bits_.empty()) bits_.pop_front();
    while (!bits_.empty() && bits_.front()) {
      bits_.pop_front();
      ++base_;
      --aheadCount_;
    }
    return Mark::fresh;
  }
  if (bits_.size() <= d) bits_.resize(d + 1, 0);
  bits_[d] = 1;
  ++aheadCount_;
  return Mark::fresh;
}

bool SeenWindow::seen(uint32_t n) const {
  if (before(n, base_)) return true;
  const uint32_t d = n - base_;
  return d < bits_.size() && bits_[d];
}

}  // namespace vx::flow
