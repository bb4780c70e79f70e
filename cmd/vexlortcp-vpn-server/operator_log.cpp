// Concurrency model: see operator_log.h.
#include "cmd/vexlortcp-vpn-server/operator_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>

#include "internal/common/output.h"

namespace vx::server {

bool LogLimiter::takeShared(Clock::time_point now) {
  const double perToken = std::chrono::duration<double>(limits_.refill).count();
  const auto cap = static_cast<double>(limits_.burst);
  if (tokens_ < 0) {
    tokens_ = cap;
  } else if (perToken > 0 && now > refilled_) {
    tokens_ = std::min(cap, tokens_ + std::chrono::duration<double>(now - refilled_).count() / perToken);
  }
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

LogLimiter::Verdict LogLimiter::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= limits_.maxKeys) {
      // Forget the keys whose interval has passed; what they held back goes untold (the
      // metrics still count every event).
      std::erase_if(keys_, [&](const auto& kv) {
        return !kv.second.printed || now - kv.second.last >= limits_.perKey;
      });
      if (keys_.size() >= limits_.maxKeys) return {};
    }
    it = keys_.emplace(std::string(key), Key{}).first;
  }
  Key& k = it->second;
  if (k.printed && now - k.last < limits_.perKey) {
    ++k.heldBack;
    return {};
  }
  if (!takeShared(now)) {
    ++k.heldBack;
    return {};
  }
  Verdict v{true, k.heldBack};
  k.printed = true;
  k.last = now;
  k.heldBack = 0;
  return v;
}

void OperatorLog::line(std::string_view text) {
  std::string out = "[INFO] ";
  out += text;
  out.push_back('\n');
  writeStdout(out);
}

void OperatorLog::limited(std::string_view key, const std::function<std::string()>& text) {
  const LogLimiter::Verdict v = limiter_.admit(key);
  if (!v.print) return;
  std::string t = text();
  if (v.heldBack != 0) t += strprintf(" (%" PRIu64 " more like this not shown)", v.heldBack);
  line(t);
}

void infof(debugStats* d, const char* fmt, ...) {
  if (!infoOn(d)) return;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  d->oplog->line(text);
}

void infoLimited(debugStats* d, std::string_view key, const char* fmt, ...) {
  if (!infoOn(d)) return;
  va_list ap;
  va_start(ap, fmt);
  d->oplog->limited(key, [&] { return vstrprintf(fmt, ap); });
  va_end(ap);
}

// Keyed by the name alone: the other keys have a blank in them, a limit's name has none.
void limitHit(debugStats* d, std::string_view limit, const char* fmt, ...) {
  if (!infoOn(d)) return;
  va_list ap;
  va_start(ap, fmt);
  d->oplog->limited(limit, [&] {
    return "limit hit: " + std::string(limit) + ": " + vstrprintf(fmt, ap);
  });
  va_end(ap);
}

std::string sourceKey(std::string_view what, const IPAddr& peer) {
  std::string key(what);
  key.push_back(' ');
  const IPAddr a = peer.unmap();
  if (a.is6()) {
    uint8_t b[16] = {};
    std::copy_n(a.bytes(), 8, b);
    key += IPAddr::v6(b).toString() + "/64";
  } else if (a.valid()) {
    key += a.toString();
  } else {
    key += "unknown";
  }
  return key;
}

std::string roundedDuration(Duration d) {
  using namespace std::chrono;
  if (d < seconds(1)) return formatDuration(duration_cast<milliseconds>(d));
  return formatDuration(duration_cast<seconds>(d + milliseconds(500)));
}

}  // namespace vx::server
