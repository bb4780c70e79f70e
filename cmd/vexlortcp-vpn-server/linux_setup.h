// The Linux host setup: the TUN interface, its addresses and MTU, the forwarding switches
// and (with auto-NAT) the masquerading and forwarding firewall rules. External programs are
// found on the search path and started directly with an argument list, never via a shell.
//
// Threads: runs once, on the main thread during start-up, before any io thread exists; no
// lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/error.h"
#include "internal/common/exec.h"

namespace vx::server {

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string& ifname, int64_t mtu,
                                                 bool autoNAT, debugStats* debug);

// Creates the TUN interface, or attaches to an existing one of that name (IFF_TUN |
// IFF_NO_PI, close-on-exec, blocking). The error text is the system's reason alone.
Result<std::shared_ptr<TunDevice>> openTun(const std::string& ifname);

// Runs the program (looked up on PATH) with the arguments and the server's environment, and
// waits for it. Fails unless it exits with status 0; the text is
// "<program> <args joined by blanks>: <exit status N | why it did not start>: <trimmed output>".
Error run(const std::string& program, const std::vector<std::string>& args);

// Makes sure one firewall rule exists: the check list first (output discarded), the add list
// through run() only when the check fails. A failed add is a "NAT rule warning" through logf.
void ensureRule(debugStats* debug, const std::string& program,
                const std::vector<std::string>& checkArgs,
                const std::vector<std::string>& addArgs);

using vx::lookPath;  // internal/common/exec.h

// Switches a forwarding switch on: "1\n" written with truncation (created 0644 if missing).
// A switch that already reads 1 is left alone, so a read-only /proc/sys whose forwarding the
// container runtime switched on does not stop the server.
Error enableSwitch(const std::string& path);

// What the setup touches besides the external programs; tests point it elsewhere.
struct HostSetupEnv {
  std::function<Result<std::shared_ptr<TunDevice>>(const std::string&)> openTun =
      vx::server::openTun;
  std::string ipv4Forwarding = "/proc/sys/net/ipv4/ip_forward";
  std::string ipv6Forwarding = "/proc/sys/net/ipv6/conf/all/forwarding";
};

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string& ifname, int64_t mtu,
                                                 bool autoNAT, debugStats* debug,
                                                 const HostSetupEnv& env);

}  // namespace vx::server
