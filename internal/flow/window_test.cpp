// The window against simulated paths: a sender that keeps as much in flight as the window
// allows, a path of a fixed rate and round trip, and the acknowledgements the path gives.
#include "internal/flow/window.h"

#include <deque>

#include <gtest/gtest.h>

namespace vx::flow {
namespace {

using namespace std::chrono_literals;

// A path that carries `rate` bytes per second behind a round trip `rtt`: a packet leaves
// when the one before it has been serialised, and its acknowledgement comes `rtt` after.
// The sender sends packets of `packet` bytes while the window allows, or up to `demand`
// bytes a second when it has less to send. Runs for `length`, returns the bytes delivered
// in the last second.
struct PathSim {
  double rate;
  Clock::duration rtt;
  int64_t packet = 1280;
  double demand = 1e12;

  int64_t run(PathWindow& w, Clock::duration length, Clock::time_point& now) {
    struct InFlight {
      PathWindow::Stamp stamp;
      Clock::time_point ackAt;
    };
    std::deque<InFlight> flight;
    int64_t inFlight = 0;
    Clock::time_point wireFree = now;
    Clock::time_point nextDemand = now;
    const Clock::time_point end = now + length;
    int64_t lastSecond = 0;
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(packet) / rate));
    const auto demandGap = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(packet) / demand));
    while (now < end) {
      while (!flight.empty() && flight.front().ackAt <= now) {
        w.acknowledged(packet, flight.front().stamp, now);
        inFlight -= packet;
        if (now > end - 1s) lastSecond += packet;
        flight.pop_front();
      }
      if (inFlight + packet <= w.window() && now >= nextDemand) {
        const Clock::time_point leaves = std::max(now, wireFree) + step;
        wireFree = leaves;
        flight.push_back({w.stamp(now), leaves + rtt});
        inFlight += packet;
        // A sender with less to send sends at its own pace; one with more than the path
        // takes sends whenever the window has room.
        if (demand < rate) nextDemand = std::max(nextDemand, now - 1ms) + demandGap;
        continue;
      }
      now += 50us;
    }
    return lastSecond;
  }
};

TEST(PathWindow, GrowsPastTheBandwidthDelayProductButNotWithoutEnd) {
  // The sender keeps the window full and the path queues what it cannot carry at once, so
  // the round trip grows with the window; the window stops at twice the product of the
  // rate and twice the round trip of the empty path.
  struct Case {
    const char* name;
    double rate;  // bytes per second
    Clock::duration rtt;
    int64_t ceiling;
    int64_t wantWindow;  // about
  };
  const Case cases[] = {
      // 80 Mbyte/s x 40 ms = 3.2 MB, four times that.
      {"a long fat path", 80e6, 40ms, 64 << 20, 12'800'000},
      // 2.5 MB/s x 100 ms = 250 kB.
      {"a slow long path", 2.5e6, 100ms, 64 << 20, 1'000'000},
      {"held at the ceiling", 80e6, 40ms, 1 << 20, 1 << 20},
      {"a short path stays at the floor", 80e6, 200us, 64 << 20, 256 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathWindow w(256 << 10, c.ceiling);
    EXPECT_EQ(w.window(), 256 << 10);
    Clock::time_point now{};
    PathSim sim{c.rate, c.rtt};
    const int64_t carried = sim.run(w, 3s, now);
    EXPECT_NEAR(double(w.window()), double(c.wantWindow), 0.15 * double(c.wantWindow));
    if (c.ceiling > c.wantWindow) {
      // The window no longer limits: the last second carried the path's rate.
      EXPECT_NEAR(double(carried), c.rate, 0.05 * c.rate);
    }
  }
}

TEST(PathWindow, DoublesEachRoundTripWhileItLimits) {
  PathWindow w(64 << 10, 64 << 20);
  Clock::time_point now{};
  PathSim sim{1e9, 50ms};  // a path far wider than the window for a while
  sim.run(w, 50ms * 5 + 10ms, now);
  // Five round trips from 64 KiB: about 32 times as much (one round trip's lag).
  EXPECT_GE(w.window(), 16 * (64 << 10));
  EXPECT_LE(w.window(), 64 * (64 << 10));
}

TEST(PathWindow, ShrinksWhenTheTrafficFallsAndGrowsBack) {
  PathWindow w(256 << 10, 64 << 20);
  Clock::time_point now{};
  PathSim fast{80e6, 40ms};
  fast.run(w, 3s, now);
  const int64_t full = w.window();
  // The sender has far less to send now: 1 MB/s, so about 2 x 40 kB, held at the floor.
  PathSim light{80e6, 40ms, 1280, 1e6};
  light.run(w, 4s, now);
  EXPECT_EQ(w.window(), 256 << 10);
  EXPECT_LT(w.window(), full / 10);
  // Full demand again: back within a fraction of a second.
  fast.run(w, 500ms, now);
  EXPECT_GT(w.window(), full / 2);
}

TEST(PathWindow, RoundTripIsTheSmallestRecentOne) {
  PathWindow w(1, 1 << 30);
  Clock::time_point t{};
  const PathWindow::Stamp s0 = w.stamp(t);
  w.acknowledged(1000, s0, t + 40ms);
  EXPECT_EQ(w.minRoundTrip(), 40ms);
  // A queue on the path makes later round trips longer; the smallest stands...
  t += 1s;
  w.acknowledged(1000, w.stamp(t), t + 90ms);
  EXPECT_EQ(w.minRoundTrip(), 40ms);
  EXPECT_EQ(w.maxRoundTrip(), 90ms);
  // ...until it is more than ten seconds old.
  t += 11s;
  w.acknowledged(1000, w.stamp(t), t + 60ms);
  EXPECT_EQ(w.minRoundTrip(), 60ms);
  // An acknowledgement in the same instant as its send, and one of nothing, teach nothing.
  const int64_t before = w.window();
  w.acknowledged(1000, w.stamp(t), t);
  w.acknowledged(0, w.stamp(t), t + 1ms);
  EXPECT_EQ(w.window(), before);
  EXPECT_EQ(w.minRoundTrip(), 60ms);
}

}  // namespace
}  // namespace vx::flow
