// The routes the launcher adds and their record: into the tunnel (the default halves, the
// networks asked for, the resolvers) and, with the default routes, what keeps the tunnel's
// own connections outside it: policy routing (the lanes' firewall mark sends them by the
// main table, the default route into the tunnel stands in a table of its own), or where
// marks cannot be had, host routes to the server. Each route and rule carries the route
// protocol number of our own and is recorded in a file before it is added, together with
// the persistent interface, so that the next launcher or `down` after a kill deletes
// exactly what this one may have made. Every ip command is started from an argument list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace vx::launch {

// The route protocol number on every route a launcher adds ("proto 151" in `ip route`).
// Not one of the numbers iproute2 names; a route without it was not made by a launcher.
inline constexpr int kRouteProto = 151;

struct RouteRecord {
  enum class Kind { Route, Rule, Link };
  bool ipv6 = false;
  std::vector<std::string> args;  // what follows "route add" / "rule add"; a link's name
  Kind kind = Kind::Route;
  bool operator==(const RouteRecord&) const = default;
};

// One per line: "4" or "6" for a route, "rule4" or "rule6" for a rule, "link" for the
// interface, then the arguments, separated by blanks.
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

// The addresses of a host name (or the address itself), each once, in the resolver's order.
Result<std::vector<std::string>> resolveServerHost(const std::string& host);

// Why policy routing by `mark` cannot keep the connections to these server addresses out
// of the tunnel here, or empty when it can: a socket cannot carry the mark (no
// CAP_NET_ADMIN), or the reverse path filter is strict where the server's answers come in
// (it would drop them: their way back looks like the tunnel).
std::string policyRoutingUnavailable(int64_t mark, const std::vector<std::string>& serverAddrs);

// Runs ip with the arguments (found on PATH, no shell) and returns its combined output;
// fails with "ip <args>: <exit status N | reason>: <trimmed output>".
Result<std::string> runIp(const std::vector<std::string>& args);

// The routes of one launcher, for one TUN interface.
class Routes {
 public:
  // recordFile: where the routes are recorded while they exist.
  Routes(std::string tunName, std::string recordFile);

  // Deletes the rules and routes that a killed launcher recorded in the record file and
  // that still carry our protocol number (never one someone else made since), and the
  // persistent interface it recorded, then the record.
  void removeStale();
  // Records the interface, made persistent: removeStale deletes it after a kill.
  void recordInterface();
  // Host routes to each server address the way it is reached now, so that the default
  // halves below do not take the tunnel's own connections.
  Error addServerHostRoutes(const std::vector<std::string>& serverAddrs);
  // The two halves of each family into the tunnel (they win over the default route without
  // replacing it).
  Error addDefaultHalves();
  // Policy routing: in each family a default route into the tunnel in table `mark`, a rule
  // that sends what does not carry the mark there, and a rule before it that lets every
  // route of the main table but its default ones win. A failure undoes what it added.
  Error addPolicyDefault(int64_t mark);
  // A network (CIDR), or one address, into the tunnel.
  Error addTunRoute(const std::string& cidr);
  // Deletes what was added, the newest first; the interface's record stays until
  // forgetInterface (the interface goes when its holder closes it).
  void removeAll();
  void forgetInterface();
  // Adds the routes into the interface again (after its addresses changed).
  void reapply();

 private:
  Error addRoute(const RouteRecord& r, bool viaTun, bool adminRouteIsFine, bool* added);
  // stale: one of a killed launcher's, said when it goes.
  void remove(const RouteRecord& r, bool stale, bool sayFailure);
  void record();

  std::string tunName_;
  std::string recordFile_;
  struct Added {
    RouteRecord route;
    bool viaTun;  // goes away with the interface anyway
  };
  std::vector<Added> added_;
};

}  // namespace vx::launch
