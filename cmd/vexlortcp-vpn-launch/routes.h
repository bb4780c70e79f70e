// The routes the launcher adds and their record: into the tunnel (the default halves, the
// networks asked for) and, with the default routes, host routes that keep the server
// reachable outside it. Each carries the route protocol number of our own and is recorded
// in a file before it is added, so that the next launcher after a kill deletes exactly
// what this one may have made. Every ip command is started from an argument list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Where the kernel sends packets for one address today, from `ip -o route get ADDR`.
struct RouteToHost {
  bool local = false;  // the address is this host's own
  std::string via;     // gateway, empty for a directly connected address
  std::string dev;
};
Result<RouteToHost> parseRouteGet(std::string_view output);

// The host route that keeps addr on that path: {"addr/32" or "addr/128", ["via", gw,] "dev", dev}.
std::vector<std::string> hostRouteSpec(const std::string& addr, const RouteToHost& path);

// "a.b.c.d/n" or "ipv6/n" with a prefix length that fits the family. The error names it.
Error checkCIDR(const std::string& cidr);

// Runs ip with the arguments (found on PATH, no shell) and returns its combined output;
// fails with "ip <args>: <exit status N | reason>: <trimmed output>".
Result<std::string> runIp(const std::vector<std::string>& args);

// The routes of one launcher, for one TUN interface.
class Routes {
 public:
  // recordFile: where the routes are recorded while they exist.
  Routes(std::string tunName, std::string recordFile);

  // Deletes the routes that a killed launcher recorded in the record file and still carry
  // our protocol number (never a route someone else made since), and the record.
  void removeStale();
  // With routeDefault: host routes to every address of serverHost the way it is reached
  // now, then the two halves of each family into the tunnel. Then each network into the
  // tunnel. The first failure ends it; what was added stays recorded for removeAll.
  Error add(bool routeDefault, const std::string& serverHost,
            const std::vector<std::string>& networks);
  // Deletes what add made, the newest first, and the record.
  void removeAll();

 private:
  Error addRoute(const RouteRecord& r, bool viaTun, bool adminRouteIsFine, bool* added);
  Error addTunRoute(const std::string& cidr);
  Error addServerHostRoutes(const std::string& serverHost);
  void record(const std::vector<RouteRecord>& routes);

  std::string tunName_;
  std::string recordFile_;
  struct Added {
    RouteRecord route;
    bool viaTun;  // goes away with the interface anyway
  };
  std::vector<Added> added_;
};

}  // namespace vx::launch
