// The lines for an operator (--log-level info): sessions opened and ended, failed
// authentications, TLS handshakes that failed, limits hit, and credentials re-read. Each is
// one "[INFO] " line on standard output, written whole like every other line.
//
// Lines that a stranger can cause (a failed authentication, a refused handshake, a limit
// hit) go through a limiter: one line per key (an address, a limit's name) per interval,
// the ones held back counted and told with the next line of that key, and a budget of lines
// shared by all keys, so that a scan from many addresses cannot flood the log either.
//
// Concurrency: any thread may call these; the limiter has its own mutex, held for a map
// lookup. With no OperatorLog in the diagnostics record every call is one pointer test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <map>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "internal/common/duration.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    Duration perKey = std::chrono::seconds(60);  // one line per key per this
    size_t burst = 20;                           // lines all keys may take at once
    Duration refill = std::chrono::seconds(2);   // one more line of the shared budget per this
    size_t maxKeys = 4096;                       // keys remembered at once
  };
  struct Verdict {
    bool print = false;
    uint64_t heldBack = 0;  // lines of this key not printed since its last one
  };
  explicit LogLimiter(Limits l) : limits_(l) {}
  Verdict admit(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Key {
    Clock::time_point last;
    bool printed = false;
    uint64_t heldBack = 0;
  };
  bool takeShared(Clock::time_point now);

  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, Key, std::less<>> keys_;  // looked up without making a string
  double tokens_ = -1;  // below 0: not started, full
  Clock::time_point refilled_;
};

class OperatorLog {
 public:
  explicit OperatorLog(LogLimiter::Limits l = {}) : limiter_(l) {}
  // "[INFO] " + text, as one line.
  void line(std::string_view text);
  // The same through the limiter under `key`, the text made only when it is printed; a
  // line after some were held back says how many.
  void limited(std::string_view key, const std::function<std::string()>& text);

 private:
  LogLimiter limiter_;
};

// True when the operator's lines are on.
inline bool infoOn(const debugStats* d) { return d != nullptr && d->oplog != nullptr; }

// printf-style; nothing without the operator's lines (and then nothing is formatted).
void infof(debugStats* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void infoLimited(debugStats* d, std::string_view key, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A limit was hit: "limit hit: NAME: DETAIL", rate-limited per limit name. The one hook of
// every limit of the server, so that a new limit needs only a call of it.
void limitHit(debugStats* d, std::string_view limit, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The key of the lines of one kind that one source may cause: `what` and an IPv4 address,
// or an IPv6 address's /64 (one host can hold a whole /64).
std::string sourceKey(std::string_view what, const IPAddr& peer);

// A duration as a person reads it, rounded to whole seconds from one second on: 450ms,
// 12s, 5m3s, 1h2m0s.
std::string roundedDuration(Duration d);

}  // namespace vx::server
