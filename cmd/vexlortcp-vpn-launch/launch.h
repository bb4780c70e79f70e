// The Linux launcher for the client: it makes the TUN interface that the Android app would
// own, gives it the client's VPN addresses and MTU, optionally routes traffic into it, and
// starts vexlortcp-vpn-client with the descriptor, by number or over the hand-off socket,
// and starts it again when it ends with an error, keeping interface and routes meanwhile.
// Every program is started from an argument list, never through a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace vx::launch {

// The values of every occurrence of the text flag `name` among flag arguments written in
// the flag syntax (one or two dashes, value after "=" or as the next argument). Scanning
// stops at "--" or at the first argument that is not a flag; boolFlags names the flags that
// take no separate value, so their neighbours are not mistaken for values.
std::vector<std::string> flagValues(const std::vector<std::string>& args, std::string_view name,
                                    const std::set<std::string, std::less<>>& boolFlags);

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

// The hand-off as the Android app performs it: connect to the client's socket and send one
// marker byte with the TUN descriptor as SCM_RIGHTS.
Error sendTunFD(const std::string& path, int tunFd);

// The program's entry: flags, interface, routes, client, supervision. Returns the exit status.
int launchMain(int argc, char** argv);

}  // namespace vx::launch
