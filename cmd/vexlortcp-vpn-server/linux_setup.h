// The Linux host setup: the TUN interface, its addresses and MTU, the forwarding switches
// and (with auto-NAT) the masquerading and forwarding firewall rules. External programs are
// found on the search path and started directly with an argument list, never via a shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/error.h"

namespace vx::server {

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string& ifname, int64_t mtu,
                                                 bool autoNAT, debugStats* debug);

}  // namespace vx::server
