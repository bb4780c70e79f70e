#include "cmd/vexlortcp-vpn-client/reach.h"

#include <time.h>

#include <algorithm>

#include "internal/common/output.h"

namespace vx::client {

namespace {

constexpr std::string_view kUnreachablePrefix = "server unreachable since ";
constexpr std::string_view kUnreachableSuffix = ", retrying";
constexpr std::string_view kReachablePrefix = "server reachable again after ";

bool twoDigits(std::string_view s, size_t at, int most, int* out) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return *out <= most;
}

}  // namespace

Duration unreachableAfter(Duration txnTimeout) {
  return std::max<Duration>(kUnreachableAfterAtLeast, 2 * txnTimeout);
}

ServerReach::ServerReach(Duration after, SteadyClock::time_point start)
    : after_(after), lastHeard_(start.time_since_epoch().count()) {}

std::optional<std::string> ServerReach::look(SteadyClock::time_point now,
                                             WallClock::time_point wallNow) {
  const SteadyClock::time_point heard = lastHeard();
  if (down_) {
    if (heard > since_) {
      down_ = false;
      return reachableAgainLine(heard - since_);
    }
    if (now - lastSaid_ < kUnreachableRepeat) return std::nullopt;
    lastSaid_ = now;
    return unreachableLine(sinceWall_);
  }
  if (now - heard < after_) return std::nullopt;
  down_ = true;
  since_ = heard;
  sinceWall_ = wallNow - std::chrono::duration_cast<WallClock::duration>(now - heard);
  lastSaid_ = now;
  return unreachableLine(sinceWall_);
}

std::string unreachableLine(WallClock::time_point since) {
  const time_t t = WallClock::to_time_t(since);
  struct tm local {};
  localtime_r(&t, &local);
  return strprintf("%.*s%02d:%02d:%02d%.*s", static_cast<int>(kUnreachablePrefix.size()),
                   kUnreachablePrefix.data(), local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<int>(kUnreachableSuffix.size()), kUnreachableSuffix.data());
}

std::string reachableAgainLine(Duration away) {
  const auto seconds = std::chrono::round<std::chrono::seconds>(away);
  return std::string(kReachablePrefix) + formatDuration(seconds);
}

std::optional<ReachLine> parseReachLine(std::string_view line) {
  if (line.substr(0, kReachablePrefix.size()) == kReachablePrefix) return ReachLine{false, ""};
  if (line.size() != kUnreachablePrefix.size() + 8 + kUnreachableSuffix.size() ||
      line.substr(0, kUnreachablePrefix.size()) != kUnreachablePrefix ||
      line.substr(line.size() - kUnreachableSuffix.size()) != kUnreachableSuffix) {
    return std::nullopt;
  }
  return ReachLine{true, std::string(line.substr(kUnreachablePrefix.size(), 8))};
}

std::optional<WallClock::time_point> sinceTime(std::string_view s, WallClock::time_point now) {
  int h = 0, m = 0, sec = 0;
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !twoDigits(s, 0, 23, &h) ||
      !twoDigits(s, 3, 59, &m) || !twoDigits(s, 6, 60, &sec)) {
    return std::nullopt;
  }
  const time_t nowT = WallClock::to_time_t(now);
  for (int daysBack = 0; daysBack <= 1; ++daysBack) {
    struct tm local {};
    localtime_r(&nowT, &local);
    local.tm_mday -= daysBack;  // mktime carries it into the month and the year
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = sec;
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    if (t <= nowT + 1) return WallClock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace vx::client
