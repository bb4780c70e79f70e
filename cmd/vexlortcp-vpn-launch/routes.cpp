#include "cmd/vexlortcp-vpn-launch/routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "cmd/vexlortcp-vpn-launch/log.h"
#include "internal/common/exec.h"
#include "internal/common/ipaddr.h"
#include "internal/common/quote.h"

namespace vx::launch {

namespace {

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

const char* familyFlag(const RouteRecord& r) { return r.ipv6 ? "-6" : "-4"; }

// "ip -4|-6 route|rule add|del ARGS proto|protocol 151": the kernel then matches only one of
// ours when it deletes.
std::vector<std::string> ipArgs(const RouteRecord& r, const char* verb) {
  std::vector<std::string> args = {familyFlag(r), r.kind == RouteRecord::Kind::Rule ? "rule" : "route", verb};
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.insert(args.end(), {r.kind == RouteRecord::Kind::Rule ? "protocol" : "proto", std::to_string(kRouteProto)});
  return args;
}

std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string formatRouteRecords(const std::vector<RouteRecord>& routes) {
  std::string out;
  for (const RouteRecord& r : routes) {
    switch (r.kind) {
      case RouteRecord::Kind::Route: out += r.ipv6 ? "6" : "4"; break;
      case RouteRecord::Kind::Rule: out += r.ipv6 ? "rule6" : "rule4"; break;
      case RouteRecord::Kind::Link: out += "link"; break;
    }
    for (const std::string& a : r.args) out += " " + a;
    out += "\n";
  }
  return out;
}

std::vector<RouteRecord> parseRouteRecords(const std::string& text) {
  std::vector<RouteRecord> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string family;
    if (!(fields >> family)) continue;
    RouteRecord r;
    if (family == "4" || family == "6") {
      r.ipv6 = family == "6";
    } else if (family == "rule4" || family == "rule6") {
      r.kind = RouteRecord::Kind::Rule;
      r.ipv6 = family == "rule6";
    } else if (family == "link") {
      r.kind = RouteRecord::Kind::Link;
    } else {
      continue;
    }
    for (std::string a; fields >> a;) r.args.push_back(a);
    if (!r.args.empty()) out.push_back(std::move(r));
  }
  return out;
}

Result<RouteToHost> parseRouteGet(std::string_view output) {
  std::vector<std::string> f = splitFields(output);
  if (f.empty()) return Error::make("no route");
  RouteToHost r;
  static const std::set<std::string, std::less<>> refused = {"unreachable", "blackhole", "prohibit",
                                                             "throw"};
  if (refused.count(f[0]) > 0) return Error::make("no route: " + trimSpace(output));
  r.local = f[0] == "local";
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "via" && r.via.empty()) {
      // An IPv4 route through an IPv6 gateway reads "via inet6 ADDR".
      if ((f[i + 1] == "inet" || f[i + 1] == "inet6") && i + 2 < f.size()) {
        r.via = f[i + 1] + " " + f[i + 2];
      } else {
        r.via = f[i + 1];
      }
    } else if (f[i] == "dev" && r.dev.empty()) {
      r.dev = f[i + 1];
    }
  }
  if (r.dev.empty() && !r.local) return Error::make("no device in route: " + trimSpace(output));
  return r;
}

std::vector<std::string> hostRouteSpec(const std::string& addr, const RouteToHost& path) {
  std::vector<std::string> routeArgs = {addr + (addr.find(':') != std::string::npos ? "/128" : "/32")};
  if (!path.via.empty()) {
    routeArgs.push_back("via");
    for (auto& f : splitFields(path.via)) routeArgs.push_back(f);
  }
  routeArgs.insert(routeArgs.end(), {"dev", path.dev});
  return routeArgs;
}

Error checkCIDR(const std::string& cidr) {
  Error bad = Error::make("invalid network " + quote(cidr) + "; want ADDRESS/PREFIX");
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return bad;
  std::optional<IPAddr> addr = IPAddr::parse(std::string_view(cidr).substr(0, slash));
  std::string bits = cidr.substr(slash + 1);
  if (!addr || !addr->zone().empty() || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  if (std::stoi(bits) > (addr->is4() ? 32 : 128)) return bad;
  return {};
}

Result<std::vector<std::string>> resolveServerHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Error::make("resolve server host " + quote(host) + ": " + ::gai_strerror(rc));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (addrs.empty()) return Error::make("resolve server host " + quote(host) + ": no address");
  return addrs;
}

Result<std::string> runIp(const std::vector<std::string>& args) { return runProgram("ip", args); }

std::string policyRoutingUnavailable(int64_t mark, const std::vector<std::string>& serverAddrs) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "no socket: " + errnoError(errno).message();
  const unsigned value = static_cast<unsigned>(mark);
  const int rc = ::setsockopt(s, SOL_SOCKET, SO_MARK, &value, sizeof value);
  const int e = errno;
  ::close(s);
  if (rc != 0) return "a socket cannot carry a firewall mark here (" + errnoError(e).message() + ")";
  // The kernel checks the source of an arriving packet with a lookup that has no mark: in
  // strict mode the server's answers would seem to come from the wrong side.
  auto strictness = [](const std::string& dev) {
    const std::string t = readSmall("/proc/sys/net/ipv4/conf/" + dev + "/rp_filter");
    return t.empty() ? 0 : std::atoi(t.c_str());
  };
  for (const std::string& addr : serverAddrs) {
    if (addr.find(':') != std::string::npos) continue;  // IPv6 has no reverse path filter
    Result<std::string> got = runIp({"-4", "-o", "route", "get", addr, "mark", std::to_string(mark)});
    Result<RouteToHost> path = got.ok() ? parseRouteGet(*got) : Result<RouteToHost>(got.error());
    if (!path.ok() || path->local) continue;
    if (std::max(strictness("all"), strictness(path->dev)) == 1) {
      return "the reverse path filter is strict on " + path->dev + " (rp_filter 1)";
    }
  }
  return {};
}

Routes::Routes(std::string tunName, std::string recordFile)
    : tunName_(std::move(tunName)), recordFile_(std::move(recordFile)) {}

void Routes::record() {
  std::vector<RouteRecord> routes;
  for (const Added& a : added_) routes.push_back(a.route);
  if (routes.empty()) {
    ::unlink(recordFile_.c_str());
    return;
  }
  const std::string tmp = recordFile_ + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    errLine("record routes in " + recordFile_ + ": " + errnoError(errno).message());
    return;
  }
  const std::string text = formatRouteRecords(routes);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), recordFile_.c_str()) != 0) {
    errLine("record routes in " + recordFile_ + ": " + errnoError(errno).message());
    ::unlink(tmp.c_str());
  }
}

// Recorded before it is added: a launcher killed at any point leaves a record of every
// route it may have made.
Error Routes::addRoute(const RouteRecord& r, bool viaTun, bool adminRouteIsFine, bool* added) {
  *added = false;
  added_.push_back({r, viaTun});
  record();
  const bool replace = viaTun && r.kind == RouteRecord::Kind::Route;
  Result<std::string> res = runIp(ipArgs(r, replace ? "replace" : "add"));
  if (!res.ok()) {
    added_.pop_back();
    record();
    // A host route that is there already is not ours (ours were cleared at the start):
    // keep it, and do not remove it at the end.
    if (adminRouteIsFine && res.error().message().find("File exists") != std::string::npos) {
      return {};
    }
    return res.error();
  }
  *added = true;
  return {};
}

void Routes::remove(const RouteRecord& r, bool stale, bool sayFailure) {
  if (r.kind == RouteRecord::Kind::Link) {
    // Only a TUN interface: a name that someone else has since given to another kind of
    // interface is not ours.
    Result<std::string> shown = runIp({"-d", "-o", "link", "show", "dev", r.args.at(0)});
    if (!shown.ok() || shown->find(" tun type tun ") == std::string::npos) return;
    if (runIp({"link", "del", "dev", r.args.at(0)}).ok()) {
      logLine("removed the interface " + r.args.at(0) + " left by an earlier launcher");
    }
    return;
  }
  const std::string what = r.kind == RouteRecord::Kind::Rule ? "rule" : "route";
  Result<std::string> res = runIp(ipArgs(r, "del"));
  if (!res.ok() && sayFailure) errLine("remove " + what + ": " + res.error().message());
  // With its family as it was made: the IPv6 twin of a rule would read as the same one twice.
  if (res.ok() && stale) {
    logLine("removed " + what + (r.ipv6 ? " -6 " : " ") + joinArgs(r.args) + " left by an earlier launcher");
  }
}

Error Routes::addTunRoute(const std::string& cidr) {
  RouteRecord r{cidr.find(':') != std::string::npos, {cidr, "dev", tunName_}};
  if (r.args[0].find('/') == std::string::npos) r.args[0] += r.ipv6 ? "/128" : "/32";
  bool added = false;
  if (Error err = addRoute(r, true, false, &added)) return err;
  logLine("route " + joinArgs(r.args));
  return {};
}

// Keeps the server reachable the way it is reached now, before the default routes would
// send the tunnel's own connections into the tunnel.
Error Routes::addServerHostRoutes(const std::vector<std::string>& addrs) {
  for (const std::string& addr : addrs) {
    bool v6 = addr.find(':') != std::string::npos;
    std::vector<std::string> routeArgs = {addr + (v6 ? "/128" : "/32")};
    Result<std::string> got = runIp({v6 ? "-6" : "-4", "-o", "route", "get", addr});
    Result<RouteToHost> path = got.ok() ? parseRouteGet(*got) : Result<RouteToHost>(got.error());
    if (path.ok() && path->local) continue;  // the server is this host
    if (path.ok() && path->dev == tunName_) {
      return Error::make("the route to the server " + addr + " already leads into " + tunName_);
    }
    if (path.ok()) {
      routeArgs = hostRouteSpec(addr, *path);
    } else {
      // No way to that address outside the tunnel: make connections to it fail at once so
      // that the client moves on to the server's other addresses.
      routeArgs.insert(routeArgs.begin(), "unreachable");
    }
    bool added = false;
    if (Error err = addRoute(RouteRecord{v6, routeArgs}, false, true, &added)) return err;
    if (added) logLine("route " + joinArgs(routeArgs) + " (server, outside the tunnel)");
  }
  return {};
}

Error Routes::addDefaultHalves() {
  // Two halves instead of "default": they win over the existing default route without
  // replacing it, and the host is left as it was once they are gone.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    if (Error err = addTunRoute(half)) return err;
  }
  return {};
}

Error Routes::addPolicyDefault(int64_t mark) {
  const std::string m = std::to_string(mark);
  const size_t before = added_.size();
  for (bool v6 : {false, true}) {
    const RouteRecord steps[] = {
        {v6, {"default", "dev", tunName_, "table", m}, RouteRecord::Kind::Route},
        // What does not carry the lanes' mark goes by the tunnel's table...
        {v6, {"not", "fwmark", m, "table", m}, RouteRecord::Kind::Rule},
        // ...unless the main table has a route for it other than a default one (the local
        // networks, the routes into the tunnel). Added last, so that it comes first.
        {v6, {"table", "main", "suppress_prefixlength", "0"}, RouteRecord::Kind::Rule},
    };
    for (const RouteRecord& r : steps) {
      bool added = false;
      if (Error err = addRoute(r, r.kind == RouteRecord::Kind::Route, false, &added)) {
        while (added_.size() > before) {
          remove(added_.back().route, false, true);
          added_.pop_back();
        }
        record();
        return err;
      }
      logLine(std::string(r.kind == RouteRecord::Kind::Rule ? "rule " : "route ") + (v6 ? "-6 " : "") +
              joinArgs(r.args));
    }
  }
  return {};
}

void Routes::recordInterface() {
  added_.push_back({RouteRecord{false, {tunName_}, RouteRecord::Kind::Link}, true});
  record();
}

void Routes::removeStale() {
  const std::vector<RouteRecord> stale = parseRouteRecords(readSmall(recordFile_));
  for (size_t i = stale.size(); i-- > 0;) remove(stale[i], true, false);
  ::unlink(recordFile_.c_str());
}

void Routes::removeAll() {
  std::vector<Added> kept;
  for (size_t i = added_.size(); i-- > 0;) {
    const Added& a = added_[i];
    if (a.route.kind == RouteRecord::Kind::Link) {
      kept.insert(kept.begin(), a);
      continue;
    }
    // Routes into the interface go with it; those outside it (and the rules) must go here.
    remove(a.route, false, !a.viaTun || a.route.kind == RouteRecord::Kind::Rule);
  }
  added_ = std::move(kept);
  record();
}

void Routes::reapply() {
  for (const Added& a : added_) {
    if (!a.viaTun || a.route.kind != RouteRecord::Kind::Route) continue;
    if (Result<std::string> r = runIp(ipArgs(a.route, "replace")); !r.ok()) errLine(r.error().message());
  }
}

void Routes::forgetInterface() {
  added_.clear();
  ::unlink(recordFile_.c_str());
}

}  // namespace vx::launch
