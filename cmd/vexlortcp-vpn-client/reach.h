// Whether the server answers. Every lane of a session notes each response frame it reads
// (heard(), from either of the client's threads); the supervisor looks once a second
// (look()) and says in one line when the server stopped answering and in another when it
// answered again. Also the two lines' forms, which the launcher reads back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/duration.h"

namespace vx::client {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// A healthy session hears the server at least every poll wait (100 ms by default: a PULL is
// always outstanding), and a lane waits at most one transaction time-out for an answer.
// Silence for two time-outs means that a request failed and its retry failed too; 5 s at
// the least stays clear of a reset and its redial, or of a lost segment resent twice (TCP
// waits 1 s, then 2 s more).
inline constexpr std::chrono::seconds kUnreachableAfterAtLeast{5};
// While the silence lasts, the line comes again this often with the same time, so that a
// log shows that it goes on without filling up.
inline constexpr std::chrono::minutes kUnreachableRepeat{5};
// How often the supervisor looks.
inline constexpr std::chrono::seconds kReachLook{1};

// The silence after which the server counts as unreachable, for a lane's transaction
// time-out (txnTimeout(), lane.h).
Duration unreachableAfter(Duration txnTimeout);

class ServerReach {
 public:
  // `start` counts as the last answer: an OPEN that goes unanswered is silence too.
  ServerReach(Duration after, SteadyClock::time_point start);
  ServerReach(const ServerReach&) = delete;
  ServerReach& operator=(const ServerReach&) = delete;

  // A response frame arrived. Any thread.
  void heard(SteadyClock::time_point t = SteadyClock::now()) {
    lastHeard_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The line to print now, if any: the server unreachable (first after `after` of silence,
  // then every kUnreachableRepeat), or reachable again. One thread only (the supervisor's).
  std::optional<std::string> look(SteadyClock::time_point now, WallClock::time_point wallNow);
  bool unreachable() const { return down_; }

 private:
  SteadyClock::time_point lastHeard() const {
    return SteadyClock::time_point(SteadyClock::duration(lastHeard_.load(std::memory_order_relaxed)));
  }

  const Duration after_;
  std::atomic<SteadyClock::rep> lastHeard_;
  bool down_ = false;
  SteadyClock::time_point since_{};  // the last answer before the silence
  WallClock::time_point sinceWall_{};
  SteadyClock::time_point lastSaid_{};
};

// "server unreachable since 14:02:07, retrying", in local time.
std::string unreachableLine(WallClock::time_point since);
// "server reachable again after 31s", to the second.
std::string reachableAgainLine(Duration away);

// One of the two lines, read back.
struct ReachLine {
  bool unreachable = false;  // else reachable again
  std::string since;         // the unreachable line's HH:MM:SS
};
std::optional<ReachLine> parseReachLine(std::string_view line);
// The latest local time, at most a second after `now`, whose clock reads `hhmmss`; nullopt
// for a text of another form.
std::optional<WallClock::time_point> sinceTime(std::string_view hhmmss, WallClock::time_point now);

}  // namespace vx::client
