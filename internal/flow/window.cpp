#include "internal/flow/window.h"

#include <algorithm>

namespace vx::flow {

void PathWindow::Windowed::add(double v, Clock::time_point now) {
  const Sample val{v, now};
  if (!have_ || better(v, s_[0].v) || now - s_[2].at > span_) {
    s_[0] = s_[1] = s_[2] = val;
    have_ = true;
    return;
  }
  if (better(v, s_[1].v)) {
    s_[2] = s_[1] = val;
  } else if (better(v, s_[2].v)) {
    s_[2] = val;
  }
  // Age the slots: the best moves on once it is older than the span, and the later slots
  // are refreshed when they have stood for a quarter and a half of it.
  const Clock::duration dt = now - s_[0].at;
  if (dt > span_) {
    s_[0] = s_[1];
    s_[1] = s_[2];
    s_[2] = val;
    if (now - s_[0].at > span_) {
      s_[0] = s_[1];
      s_[1] = s_[2];
      s_[2] = val;
    }
  } else if (s_[1].at == s_[0].at && dt > span_ / 4) {
    s_[2] = s_[1] = val;
  } else if (s_[2].at == s_[1].at && dt > span_ / 2) {
    s_[2] = val;
  }
}

PathWindow::PathWindow(int64_t floorBytes, int64_t ceilingBytes)
    : floor_(std::max<int64_t>(1, floorBytes)),
      ceiling_(std::max(floor_, ceilingBytes)),
      window_(floor_) {}

void PathWindow::acknowledged(int64_t bytes, const Stamp& newest, Clock::time_point now) {
  if (bytes <= 0) return;
  delivered_ += bytes;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - newest.sent);
  // A sample needs a round trip of some length; the clock's own step is no measurement.
  if (elapsed.count() <= 0) return;
  const double us = static_cast<double>(elapsed.count());
  minRtt_.add(us, now);
  maxRtt_.add(us, now);
  maxRate_.add(static_cast<double>(delivered_ - newest.delivered) * 1e6 / us, now);
  const double rtt = std::min(maxRtt_.best(), 2 * minRtt_.best());
  const double bdp = maxRate_.best() * rtt / 1e6;
  window_ = std::clamp(static_cast<int64_t>(2 * bdp), floor_, ceiling_);
}

}  // namespace vx::flow
