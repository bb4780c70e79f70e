// The window of a bulk sender: how many bytes it keeps sent and not yet acknowledged on a
// path, grown toward the path's bandwidth-delay product as the acknowledgements show it,
// between a floor and a ceiling. Both ends use one: the server for a session's downloads,
// the client for its uploads.
//
// The estimate is the one BBR makes from acknowledgements: every send is stamped with the
// time and the bytes delivered so far; when its acknowledgement comes, the bytes delivered
// since the stamp over the time since give a delivery rate, and the time alone a round
// trip. The window is twice the largest recent rate times the round trip: twice, so that
// a window that limits the sender still grows (a limited sender delivers window / round
// trip, and the next window is twice that times the round trip), doubling every round trip
// the way a TCP slow start does, until the path rather than the window decides the rate.
// The round trip is the longest recent one, but at most twice the shortest: the
// acknowledgements are cumulative, and behind a packet that a lane is still recovering
// every later one waits for it (as much as a round trip more on a lossy path), so a window
// of the shortest would run dry in each such wait; and no more than twice, so that a queue
// the window itself fills cannot grow it without end. The window is a bound on memory, not
// the congestion control (the lanes' TCP is), so erring large costs only memory, up to the
// ceiling. Recent: the rate and the longest round trip over the last two seconds, the
// shortest over the last ten.
//
// Not thread-safe: its owner's lock guards it. Pure: it reads no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>

namespace vx::flow {

using Clock = std::chrono::steady_clock;

class PathWindow {
 public:
  // What a send is stamped with.
  struct Stamp {
    Clock::time_point sent{};
    int64_t delivered = 0;
  };

  PathWindow(int64_t floorBytes, int64_t ceilingBytes);

  // A stamp for a send at `now`.
  Stamp stamp(Clock::time_point now) const { return Stamp{now, delivered_}; }
  // An acknowledgement at `now` of `bytes`, the newest of them sent with `newest`.
  void acknowledged(int64_t bytes, const Stamp& newest, Clock::time_point now);

  // The bytes the sender may keep in flight now.
  int64_t window() const { return window_; }
  int64_t floor() const { return floor_; }
  int64_t ceiling() const { return ceiling_; }
  // The estimates behind it; zero before the first acknowledgement.
  double rateBytesPerSecond() const { return maxRate_.best(); }
  std::chrono::microseconds minRoundTrip() const {
    return std::chrono::microseconds(static_cast<int64_t>(minRtt_.best()));
  }
  std::chrono::microseconds maxRoundTrip() const {
    return std::chrono::microseconds(static_cast<int64_t>(maxRtt_.best()));
  }
  int64_t delivered() const { return delivered_; }

 private:
  // The best (largest or smallest) sample of the last `span`, in three slots that each
  // stand for a part of it, as Linux's minmax does: constant space, and a sample older
  // than the span is gone within one more span.
  class Windowed {
   public:
    Windowed(Clock::duration span, bool largest) : span_(span), largest_(largest) {}
    void add(double v, Clock::time_point now);
    double best() const { return have_ ? s_[0].v : 0; }

   private:
    struct Sample {
      double v = 0;
      Clock::time_point at{};
    };
    bool better(double a, double b) const { return largest_ ? a >= b : a <= b; }
    Clock::duration span_;
    bool largest_;
    bool have_ = false;
    Sample s_[3];
  };

  int64_t floor_;
  int64_t ceiling_;
  int64_t window_;
  int64_t delivered_ = 0;
  Windowed maxRate_{std::chrono::seconds(2), true};       // bytes per second
  Windowed maxRtt_{std::chrono::seconds(2), true};        // microseconds
  Windowed minRtt_{std::chrono::seconds(10), false};      // microseconds
};

}  // namespace vx::flow
