#include "cmd/vexlortcp-vpn-launch/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include "cmd/vexlortcp-vpn-launch/log.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/output.h"

namespace vx::launch {

namespace {

constexpr TunnelPhase kStates[] = {TunnelPhase::Starting, TunnelPhase::Up, TunnelPhase::Reconnecting,
                                   TunnelPhase::Stopped};

template <typename T>
T number(std::string_view s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find(' ', i);
    const size_t end = j == std::string_view::npos ? s.size() : j;
    if (end > i) out.emplace_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// "2024-05-01 12:00:03" in local time.
std::string localTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string ago(int64_t then, int64_t now) {
  return formatDuration(std::chrono::seconds(now > then ? now - then : 0));
}

// The value of "key=" among the blank-separated fields of a STATS line.
bool statsField(std::string_view line, std::string_view key, uint64_t* out) {
  for (const std::string& w : words(line)) {
    if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 && w[key.size()] == '=') {
      *out = number<uint64_t>(std::string_view(w).substr(key.size() + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view phaseName(TunnelPhase s) {
  switch (s) {
    case TunnelPhase::Starting: return "starting";
    case TunnelPhase::Up: return "up";
    case TunnelPhase::Reconnecting: return "reconnecting";
    case TunnelPhase::Stopped: return "stopped";
  }
  return "starting";
}

int64_t wallClock() { return static_cast<int64_t>(::time(nullptr)); }

std::string formatTunnelRecord(const TunnelRecord& r) {
  std::string t;
  auto line = [&t](std::string_view key, const std::string& value) {
    // One line per key: a line feed in a value (a reason quoted from the client) is a blank.
    std::string v = value;
    for (char& c : v) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    t += std::string(key) + " " + v + "\n";
  };
  line("pid", std::to_string(r.pid));
  line("config", r.config);
  line("tun", r.tun);
  line("server", r.server);
  line("tls", r.tls ? "on" : "off");
  line("state", std::string(phaseName(r.state)));
  line("reason", r.reason);
  line("state-since", std::to_string(r.stateSince));
  line("up-since", std::to_string(r.upSince));
  line("session", r.session);
  line("bytes", std::to_string(r.upBytes) + " " + std::to_string(r.downBytes));
  line("packets", std::to_string(r.upPackets) + " " + std::to_string(r.downPackets));
  line("last-reply", std::to_string(r.lastReply));
  line("addresses", r.ipv4 + " " + r.ipv6 + (r.picked ? " picked" : " given"));
  line("routing", r.routing);
  line("routes", joined(r.routes, " "));
  line("dns", joined(r.dns, " "));
  line("dns-method", r.dnsMethod);
  line("log", r.log);
  return t;
}

TunnelRecord parseTunnelRecord(std::string_view text) {
  TunnelRecord r;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t sp = l.find(' ');
    const std::string_view key = l.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    const std::vector<std::string> w = words(value);
    if (key == "pid") r.pid = number<int>(value);
    if (key == "config") r.config = value;
    if (key == "tun") r.tun = value;
    if (key == "server") r.server = value;
    if (key == "tls") r.tls = value == "on";
    if (key == "state") {
      for (TunnelPhase s : kStates) {
        if (phaseName(s) == value) r.state = s;
      }
    }
    if (key == "reason") r.reason = value;
    if (key == "state-since") r.stateSince = number<int64_t>(value);
    if (key == "up-since") r.upSince = number<int64_t>(value);
    if (key == "session") r.session = value;
    if (key == "bytes" && w.size() == 2) {
      r.upBytes = number<uint64_t>(w[0]);
      r.downBytes = number<uint64_t>(w[1]);
    }
    if (key == "packets" && w.size() == 2) {
      r.upPackets = number<uint64_t>(w[0]);
      r.downPackets = number<uint64_t>(w[1]);
    }
    if (key == "last-reply") r.lastReply = number<int64_t>(value);
    if (key == "addresses" && w.size() == 3) {
      r.ipv4 = w[0];
      r.ipv6 = w[1];
      r.picked = w[2] == "picked";
    }
    if (key == "routing") r.routing = value;
    if (key == "routes") r.routes = w;
    if (key == "dns") r.dns = w;
    if (key == "dns-method") r.dnsMethod = value;
    if (key == "log") r.log = value;
  }
  return r;
}

std::string describeStatus(const TunnelRecord& r, bool running, int64_t now) {
  std::string out = "tunnel " + r.tun + ": ";
  const bool killed = !running && r.state != TunnelPhase::Stopped;
  if (killed) {
    out += "stopped: its launcher (pid " + std::to_string(r.pid) +
           ") ended without clearing up; the interface and its routes stay and lead nowhere "
           "until down or the next up\n";
  } else {
    out += std::string(phaseName(r.state));
    if (!r.reason.empty()) out += " (" + r.reason + ")";
    if (r.stateSince > 0) out += " since " + localTime(r.stateSince);
    out += "\n";
  }
  auto row = [&out](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    out += "  " + std::string(name) + ":";
    out.append(name.size() < 11 ? 11 - name.size() : 1, ' ');
    out += value + "\n";
  };
  row("config", r.config);
  row("server", r.server.empty() ? "" : r.server + (r.tls ? " (TLS)" : " (no TLS)"));
  if (running && r.state != TunnelPhase::Stopped) {
    if (!r.session.empty()) {
      row("session", r.session + (r.upSince > 0 ? ", up since " + localTime(r.upSince) + " (" +
                                                      ago(r.upSince, now) + ")"
                                                : ""));
    }
    if (r.upSince > 0) {
      row("traffic", "up " + std::to_string(r.upBytes) + " bytes (" + std::to_string(r.upPackets) +
                         " packets), down " + std::to_string(r.downBytes) + " bytes (" +
                         std::to_string(r.downPackets) + " packets)");
    }
    if (r.lastReply > 0) row("last reply", localTime(r.lastReply) + " (" + ago(r.lastReply, now) + " ago)");
  }
  if (!r.ipv4.empty() || !r.ipv6.empty()) {
    row("addresses", r.ipv4 + ", " + r.ipv6 + (r.picked ? " (picked at random)" : " (given)"));
  }
  std::string routes = r.routing;
  for (const std::string& n : r.routes) routes += (routes.empty() ? "" : ", ") + n;
  row("routes", routes.empty() ? "none" : routes);
  if (!r.dns.empty()) row("dns", joined(r.dns, ", ") + (r.dnsMethod.empty() ? "" : " (" + r.dnsMethod + ")"));
  if (running) row("launcher", "pid " + std::to_string(r.pid) + (r.log.empty() ? "" : ", lines in " + r.log));
  return out;
}

StatusFile::StatusFile(std::string path) : path_(std::move(path)) {}

void StatusFile::setState(TunnelPhase state, std::string reason) {
  if (state != r_.state || r_.stateSince == 0) r_.stateSince = wallClock();
  r_.state = state;
  r_.reason = std::move(reason);
  if (state != TunnelPhase::Up && state != TunnelPhase::Reconnecting) r_.upSince = 0;
  write();
}

void StatusFile::noteClientLine(std::string_view line) {
  if (line == "VPN READY") {
    r_.upSince = wallClock();
    r_.lastReply = r_.upSince;
    r_.upBytes = r_.downBytes = r_.upPackets = r_.downPackets = 0;
    setState(TunnelPhase::Up, "");
    return;
  }
  if (line.rfind("STATS ", 0) != 0) return;
  TunnelRecord was = r_;
  statsField(line, "up_bytes", &r_.upBytes);
  statsField(line, "down_bytes", &r_.downBytes);
  statsField(line, "up_packets", &r_.upPackets);
  statsField(line, "down_packets", &r_.downPackets);
  // An upload counts once the server acknowledged it, a download once it came: counters
  // that moved mean answers. And the client says when the server has been silent for a few
  // seconds (then the state is no longer up): until it does, an idle tunnel's polls are
  // answered, and its STATS line is as good as an answer.
  if (r_.state == TunnelPhase::Up || r_.upPackets != was.upPackets || r_.downPackets != was.downPackets) {
    r_.lastReply = wallClock();
  }
  write();
}

void StatusFile::noteSession(std::string tag) {
  r_.session = std::move(tag);
  write();
}

void StatusFile::noteReply() {
  r_.lastReply = wallClock();
  write();
}

void StatusFile::noteSilentSince(int64_t since) {
  if (r_.lastReply <= since) return;
  r_.lastReply = since;
  write();
}

void StatusFile::write() {
  if (path_.empty()) return;
  const std::string tmp = path_ + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Error err;
  if (fd < 0) {
    err = errnoError("write status " + path_ + ": ", errno);
  } else {
    const std::string text = formatTunnelRecord(r_);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      err = errnoError("write status " + path_ + ": ", errno);
      ::unlink(tmp.c_str());
    }
  }
  if (err && !reported_) {
    reported_ = true;
    errLine(err.message());
  }
}

}  // namespace vx::launch
