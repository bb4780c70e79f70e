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

// "ip -4|-6 route del ARGS proto 151": the kernel then matches only a route of ours.
std::vector<std::string> deleteArgs(const RouteRecord& r) {
  std::vector<std::string> args = {r.ipv6 ? "-6" : "-4", "route", "del"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.insert(args.end(), {"proto", std::to_string(kRouteProto)});
  return args;
}

std::vector<std::string> resolveHost(const std::string& host, Error* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    *err = Error::make("resolve server host " + quote(host) + ": " + ::gai_strerror(rc));
    return {};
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
  return addrs;
}

}  // namespace

std::string formatRouteRecords(const std::vector<RouteRecord>& routes) {
  std::string out;
  for (const RouteRecord& r : routes) {
    out += r.ipv6 ? "6" : "4";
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
    if (!(fields >> family) || (family != "4" && family != "6")) continue;
    RouteRecord r;
    r.ipv6 = family == "6";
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

Result<std::string> runIp(const std::vector<std::string>& args) { return runProgram("ip", args); }

Routes::Routes(std::string tunName, std::string recordFile)
    : tunName_(std::move(tunName)), recordFile_(std::move(recordFile)) {}

void Routes::record(const std::vector<RouteRecord>& routes) {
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
  std::vector<RouteRecord> recorded;
  for (const Added& a : added_) recorded.push_back(a.route);
  recorded.push_back(r);
  record(recorded);
  std::vector<std::string> args = {r.ipv6 ? "-6" : "-4", "route", viaTun ? "replace" : "add"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.insert(args.end(), {"proto", std::to_string(kRouteProto)});
  Result<std::string> res = runIp(args);
  if (!res.ok()) {
    recorded.pop_back();
    record(recorded);
    // A host route that is there already is not ours (ours were cleared at the start):
    // keep it, and do not remove it at the end.
    if (adminRouteIsFine && res.error().message().find("File exists") != std::string::npos) {
      return {};
    }
    return res.error();
  }
  added_.push_back({r, viaTun});
  *added = true;
  return {};
}

Error Routes::addTunRoute(const std::string& cidr) {
  RouteRecord r{cidr.find(':') != std::string::npos, {cidr, "dev", tunName_}};
  bool added = false;
  if (Error err = addRoute(r, true, false, &added)) return err;
  logLine("route " + joinArgs(r.args));
  return {};
}

// Keeps the server reachable the way it is reached now, before the default routes would
// send the tunnel's own connections into the tunnel.
Error Routes::addServerHostRoutes(const std::string& serverHost) {
  Error resolveErr;
  const std::vector<std::string> addrs = resolveHost(serverHost, &resolveErr);
  if (resolveErr) return resolveErr;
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

Error Routes::add(bool routeDefault, const std::string& serverHost,
                  const std::vector<std::string>& networks) {
  if (routeDefault) {
    if (Error err = addServerHostRoutes(serverHost)) return err;
    // Two halves instead of "default": they win over the existing default route without
    // replacing it, and the host is left as it was once they are gone.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      if (Error err = addTunRoute(half)) return err;
    }
  }
  for (const std::string& cidr : networks) {
    if (Error err = addTunRoute(cidr)) return err;
  }
  return {};
}

void Routes::removeStale() {
  std::ifstream in(recordFile_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  for (const RouteRecord& r : parseRouteRecords(text.str())) {
    if (runIp(deleteArgs(r)).ok()) {
      logLine("removed route " + joinArgs(r.args) + " left by an earlier launcher");
    }
  }
  ::unlink(recordFile_.c_str());
}

void Routes::removeAll() {
  for (size_t i = added_.size(); i-- > 0;) {
    Result<std::string> res = runIp(deleteArgs(added_[i].route));
    if (!res.ok() && !added_[i].viaTun) errLine("remove route: " + res.error().message());
  }
  added_.clear();
  ::unlink(recordFile_.c_str());
}

}  // namespace vx::launch
