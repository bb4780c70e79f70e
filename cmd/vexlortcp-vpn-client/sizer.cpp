/*
 * Implements the rules that move one direction's record size: failures shrink it, runs of
 * full-size successes grow it, and the server's limit caps it. The success count is a plain
 * member, so the mutating calls belong to one thread. Relaxed stores suffice for the size because
 * no other data is published with it.
 */
#include "cmd/vexlortcp-vpn-client/sizer.h"

#include <algorithm>
#include <utility>

#include "internal/common/output.h"

namespace vx::client {

adaptiveSizer::adaptiveSizer(std::string name, int64_t current, int64_t min, int64_t max,
                             int64_t growAfter, bool log)
    : name_(std::move(name)),
      current_(current),
      min_(min),
      max_(max),
      growAfter_(growAfter),
      log_(log) {}

// An atomic cannot be moved, so its value is loaded. The source must not be in use meanwhile.
adaptiveSizer::adaptiveSizer(adaptiveSizer&& o) noexcept
    : name_(std::move(o.name_)),
      current_(o.current_.load()),
      min_(o.min_),
      max_(o.max_),
      successes_(o.successes_),
      growAfter_(o.growAfter_),
      log_(o.log_) {}

void adaptiveSizer::Failure(int64_t record) {
  successes_ = 0;
  // Halve what actually failed: a short last fragment that fails pulls the size down to
  // half of itself, not to half of the current size.
  const int64_t old = Current();
  const int64_t base = (record > 0 && record <= old) ? record : old;
  const int64_t next = std::max(base / 2, min_);
  // With current 20 below min 32, next is 32 and must not raise the size.
  if (next < old) {
    current_.store(next, std::memory_order_relaxed);
    if (log_) {
      printLine(strprintf("adaptive %s chunk: %lld -> %lld after transport failure (record=%lld)",
                          name_.c_str(), static_cast<long long>(old),
                          static_cast<long long>(next), static_cast<long long>(record)));
    }
  }
}

void adaptiveSizer::Success(bool full) {
  const int64_t old = Current();
  if (old >= max_ || !full) return;  // neither counts nor resets the run
  if (++successes_ < growAfter_) return;
  successes_ = 0;
  // 150 grows by 37 to 187; 100 grows by the minimum 32 to 132.
  const int64_t step = std::max<int64_t>(old / 4, 32);
  const int64_t next = std::min(old + step, max_);
  if (next > old) {
    current_.store(next, std::memory_order_relaxed);
    if (log_) {
      printLine(strprintf("adaptive %s chunk: %lld -> %lld after stable success", name_.c_str(),
                          static_cast<long long>(old), static_cast<long long>(next)));
    }
  }
}

// The ceiling only ever falls; a higher limit is ignored.
void adaptiveSizer::lowerTo(int64_t limit) {
  if (limit < max_) {
    max_ = limit;
    if (limit < Current()) current_.store(limit, std::memory_order_relaxed);
  }
}

}  // namespace vx::client
