#include "cmd/vexlortcp-vpn-launch/options.h"

#include <net/if.h>
#include <unistd.h>

#include "cmd/vexlortcp-vpn-client/options.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "internal/common/address_plan.h"
#include "internal/common/exec.h"
#include "internal/common/ipaddr.h"

namespace vx::launch {

namespace {

constexpr const char* kProgram = "vexlortcp-vpn-launch";
constexpr const char* kClientProgram = "vexlortcp-vpn-client";

LaunchStart stop(int status, std::string err) {
  LaunchStart s;
  s.status = status;
  s.err = std::move(err);
  return s;
}

// The client next to this program (installed side by side, or the two directories of a
// build tree), else on PATH; empty when there is none.
std::string findClient() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = dir.find_last_of('/');
  dir = dir.substr(0, slash == std::string::npos ? 0 : slash);
  for (const std::string& c :
       {dir + "/" + kClientProgram, dir + "/../vexlortcp-vpn-client/" + kClientProgram}) {
    if (!dir.empty() && isExecutableFile(c)) return c;
  }
  return lookPath(kClientProgram).value_or("");
}

}  // namespace

std::span<const FlagDef> launcherFlags() {
  static const std::vector<FlagDef> table = {
      textFlag("tun-name", "vexlortcp-c0", "TUN interface to create or attach"),
      textFlag("vpn-ipv4", addrplan::kClientIPv4Text, "client VPN IPv4 address (set with /16)"),
      textFlag("vpn-ipv6", addrplan::kClientIPv6Text, "client VPN IPv6 address (set with /64)"),
      intFlag("vpn-mtu", 1280, "TUN MTU, also announced by the client"),
      boolFlag("route-default", false,
               "route all IPv4 and IPv6 traffic into the tunnel, keeping the server reachable "
               "outside it"),
      textFlag("route", "", "route this network (CIDR) into the tunnel; repeatable"),
      textFlag("client", "", "client program (default: vexlortcp-vpn-client next to this program)"),
      boolFlag("handoff", false,
               "pass the TUN descriptor over the hand-off socket, as the Android app does"),
      textFlag("handoff-socket", "", "hand-off socket path (default: in a new private directory)"),
      boolFlag("tun-offload", true,
               "open the interface with segmentation offload where the kernel allows it (the "
               "client then reads and writes large TCP/UDP segments); false: a plain one, as "
               "Android gives"),
      boolFlag("reconnect", true,
               "restart the client when it ends with an error (a lost session, a server restart, a "
               "crash), after 1 s growing to 30 s; the interface and routes stay meanwhile"),
      textFlag("state-dir", "",
               "directory for the client's session file and the record of added routes, so that a "
               "launcher can clear up after a killed one (default: /run/vexlortcp-launch as root, "
               "else $XDG_RUNTIME_DIR/vexlortcp-launch or /tmp/vexlortcp-launch-UID)"),
      boolFlag("version", false, "print the version and exit"),
  };
  return table;
}

LaunchStart readLaunchCommandLine(const std::vector<std::string>& args, std::string_view version) {
  FlagSet flags(kProgram);
  flags.define(launcherFlags());
  if (Error err = flags.parse(args)) {
    if (isHelpRequest(err)) {
      LaunchStart help;
      help.out = std::string("Usage: ") + kProgram +
                 " [launcher flags] -- [client flags]\n\n"
                 "Makes the TUN interface, routes into it and runs vexlortcp-vpn-client on it; the\n"
                 "flags after \"--\" go to the client unchanged. Example:\n\n"
                 "  " + kProgram + " --route-default -- --server-host vpn.example.net --token-file "
                 "/etc/vexlortcp/client.token\n\n" + flags.usage();
      return help;
    }
    return stop(2, err.message() + "\n" + flags.usage());
  }
  if (flags.boolean("version")) {
    LaunchStart v;
    v.out = std::string(kProgram) + " " + std::string(version) + "\n";
    return v;
  }
  auto usageError = [&flags](const std::string& msg) { return stop(2, msg + "\n" + flags.usage()); };

  LaunchOptions o;
  o.routes = flags.occurrences("route");
  for (const std::string& r : o.routes) {
    if (Error err = checkCIDR(r)) return usageError(err.message());
  }
  std::optional<IPAddr> a4 = IPAddr::parse(flags.text("vpn-ipv4"));
  if (!a4 || !a4->is4()) return usageError("invalid --vpn-ipv4");
  std::optional<IPAddr> a6 = IPAddr::parse(flags.text("vpn-ipv6"));
  if (!a6 || a6->is4() || a6->is4In6() || !a6->zone().empty()) return usageError("invalid --vpn-ipv6");
  o.mtu = flags.integer("vpn-mtu");
  if (o.mtu < 576 || o.mtu > 65535) return usageError("--vpn-mtu must be 576-65535");
  o.tunName = flags.text("tun-name");
  if (o.tunName.empty() || o.tunName.size() >= IFNAMSIZ) {
    return usageError("--tun-name must be 1-15 bytes");
  }

  o.clientArgs = flags.rest();
  for (const char* own : kClientFlagsOfTheLauncher) {
    if (!client::clientFlagValues(o.clientArgs, own).empty()) {
      return usageError(std::string("--") + own +
                        " is the launcher's to set; give the launcher's flags before \"--\"");
    }
  }
  const std::vector<std::string> hosts = client::clientFlagValues(o.clientArgs, "server-host");
  o.serverHost = hosts.empty() ? "" : hosts.back();
  o.routeDefault = flags.boolean("route-default");
  if (o.routeDefault && o.serverHost.empty()) {
    return usageError("--route-default needs the client's --server-host after \"--\"");
  }

  o.clientPath = flags.text("client");
  if (o.clientPath.empty()) {
    o.clientPath = findClient();
    if (o.clientPath.empty()) {
      return stop(1, std::string("launch: ") + kClientProgram +
                         " not found next to the launcher or on PATH; give --client PATH\n");
    }
  }
  if (!isExecutableFile(o.clientPath)) {
    return stop(1, "launch: client " + o.clientPath + " is not an executable file\n");
  }

  o.vpnIPv4 = a4->toString();
  o.vpnIPv6 = a6->toString();
  o.handoff = flags.boolean("handoff");
  o.tunOffload = flags.boolean("tun-offload");
  o.handoffSocket = flags.text("handoff-socket");
  o.reconnect = flags.boolean("reconnect");
  o.stateDir = flags.text("state-dir").empty() ? defaultStateDir() : flags.text("state-dir");
  LaunchStart run;
  run.options = std::move(o);
  return run;
}

}  // namespace vx::launch
