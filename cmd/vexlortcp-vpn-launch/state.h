// What a launcher leaves on the host for the next one, and how the next one clears it up:
// the routes it added (tagged with a route protocol number of our own, and recorded in a
// file before each is added) and the client's session file (its open session, which a
// CLOSE frees on the server at once). One launcher per TUN name holds a lock on its files.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/session_file.h"
#include "internal/common/error.h"

namespace vx::launch {

// The route protocol number on every route a launcher adds ("proto 151" in `ip route`).
// Not one of the numbers iproute2 names; a route without it was not made by a launcher.
inline constexpr int kRouteProto = 151;

struct RouteRecord {
  bool ipv6 = false;
  std::vector<std::string> args;  // what follows "route add" / "route del"
  bool operator==(const RouteRecord&) const = default;
};

// One route per line: "4" or "6", then its arguments, separated by blanks.
std::string formatRouteRecords(const std::vector<RouteRecord>& routes);
std::vector<RouteRecord> parseRouteRecords(const std::string& text);

// The restart delay after `failures` ends in a row without a working minute between
// them: 1 s, 2 s, 4 s, ... at most 30 s.
std::chrono::seconds restartDelay(int failures);

// Sends CLOSE for the session to the server ("host:port" or "[host]:port") and waits for
// any answer: CLOSED, or an error reply for a session the server does not hold, both mean
// that nothing is left. An error when no answer came within the limit.
Error closeSession(const client::SessionRecord& rec, std::chrono::milliseconds limit);

// The lock on one TUN name's files in the state directory (made 0700 if missing).
class StateLock {
 public:
  static Result<StateLock> take(const std::string& dir, const std::string& tunName);
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vx::launch
