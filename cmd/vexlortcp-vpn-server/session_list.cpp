#include "cmd/vexlortcp-vpn-server/session_list.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "internal/common/output.h"

namespace vx::server {

namespace {

// A JSON string. The fields are names, addresses and hex made here, but the escaping does
// not depend on that.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += strprintf("\\u%04x", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string idleText(double seconds) {
  if (seconds < 60) return strprintf("%.0fs", seconds);
  const auto s = static_cast<int64_t>(seconds);
  if (s < 3600) return strprintf("%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
  return strprintf("%" PRId64 "h%02" PRId64 "m", s / 3600, s / 60 % 60);
}

}  // namespace

std::string humanBytes(uint64_t bytes) {
  if (bytes < 1024) return strprintf("%" PRIu64 " B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return strprintf("%.1f %s", v, units[u]);
}

std::string utcText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string sessionsJSON(const std::vector<SessionSnapshot>& list) {
  std::string out = "{\"sessions\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    const SessionSnapshot& s = list[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":" + jsonString(s.id) + ",\"name\":" + jsonString(s.name) +
           ",\"peer\":" + jsonString(s.peer) + ",\"ipv4\":" + jsonString(s.ipv4) +
           ",\"ipv6\":" + jsonString(s.ipv6) + ",\"opened_at\":" + jsonString(utcText(s.openedAt));
    out += strprintf(",\"up_bytes\":%" PRIu64 ",\"up_packets\":%" PRIu64 ",\"down_bytes\":%" PRIu64
                     ",\"down_packets\":%" PRIu64 ",\"idle_seconds\":%.1f",
                     s.upBytes, s.upPackets, s.downBytes, s.downPackets, s.idleSeconds);
    out += std::string(",\"mode\":") + (s.bulk ? "\"bulk\"" : "\"base\"") +
           ",\"tls\":" + (s.tls ? "true" : "false") + "}";
  }
  out += "]}\n";
  return out;
}

std::string sessionsTable(const std::vector<SessionSnapshot>& list) {
  if (list.empty()) return "no sessions\n";
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "NAME", "PEER", "IPV4", "IPV6", "OPENED (UTC)", "UP", "DOWN", "IDLE",
                  "MODE", "TLS"});
  for (const SessionSnapshot& s : list) {
    std::string opened = utcText(s.openedAt);
    std::replace(opened.begin(), opened.end(), 'T', ' ');
    if (!opened.empty() && opened.back() == 'Z') opened.pop_back();
    rows.push_back({s.id, s.name.empty() ? "-" : s.name, s.peer, s.ipv4, s.ipv6, opened,
                    humanBytes(s.upBytes), humanBytes(s.downBytes), idleText(s.idleSeconds),
                    s.bulk ? "bulk" : "base", s.tls ? "yes" : "no"});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vx::server
