// The launcher's command line: its own flags, defined once in one table, before "--", and
// the client's flags after it, which go to the client unchanged and are read here only with
// the client's own table (cmd/vexlortcp-vpn-client/options.h). Everything is checked before
// anything on the host is touched; the result is the LaunchOptions that runLauncher runs,
// or the text and exit status that end the program instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/flags.h"

namespace vx::launch {

struct LaunchOptions {
  std::string tunName;
  std::string vpnIPv4, vpnIPv6;  // the client's VPN addresses, in their canonical text
  int64_t mtu = 1280;
  bool routeDefault = false;
  std::vector<std::string> routes;  // networks (CIDR) into the tunnel, in their order
  std::string clientPath;           // the client program, found and checked
  bool handoff = false;             // pass the descriptor over the hand-off socket
  bool tunOffload = true;           // the interface with segmentation offload (tun_open.h)
  std::string handoffSocket;        // its path; empty: in a new private directory
  bool reconnect = true;            // restart the client after an end with an error
  std::string stateDir;
  std::vector<std::string> clientArgs;  // after "--", passed on unchanged
  std::string serverHost;               // the client's --server-host (the last one)
};

// The launcher's own flags: name, kind, default and help text.
std::span<const FlagDef> launcherFlags();

// The client flags that the launcher sets itself; a command line may not give them after "--".
inline constexpr const char* kClientFlagsOfTheLauncher[] = {
    "tun-fd", "tun-fd-socket", "tun-offload", "vpn-ipv4", "vpn-ipv6", "vpn-mtu", "session-file"};

// What a command line asks for: run with `options`, or end at once with `status` after
// `out` (help, version) and `err` (a usage error with the usage text, or a "launch: " line).
struct LaunchStart {
  std::optional<LaunchOptions> options;
  int status = 0;
  std::string out, err;
};

// Reads and checks the arguments (without the program name) and finds the client program
// (--client, or next to this program, or on PATH).
LaunchStart readLaunchCommandLine(const std::vector<std::string>& args, std::string_view version);

}  // namespace vx::launch
