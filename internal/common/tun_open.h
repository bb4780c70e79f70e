// The Linux TUN interface, opened by name: shared by the server's host setup and the
// client's launcher.
#pragma once

#include <string>

#include "internal/common/error.h"

namespace vx {

// Creates the TUN interface `name`, or attaches to an existing one of that name (IFF_TUN |
// IFF_NO_PI, close-on-exec, blocking), and returns its descriptor. A failure names its
// step, "open /dev/net/tun: <reason>" or "create TUN interface <name>: <reason>", with the
// system's reason alone as the cause.
Result<int> openTunInterface(const std::string& name);

}  // namespace vx
