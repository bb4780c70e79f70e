// Telling the service manager (systemd, Type=notify) about readiness and status: one
// datagram of "NAME=value" lines to the Unix socket that $NOTIFY_SOCKET names, a path or,
// with a leading '@', a name in the abstract namespace. Written out rather than taken from
// libsystemd: the protocol is one sendto() of documented text, and the programs keep
// needing no library beyond the C++ runtime.
#pragma once

#include <string_view>

#include "internal/common/error.h"

namespace vx {

// True when $NOTIFY_SOCKET is set and not empty: a service manager listens.
bool serviceManagerListens();

// Sends the state lines ("READY=1", "STATUS=serving 3 sessions", several joined by line
// feeds) as one datagram. Without $NOTIFY_SOCKET nothing is sent and nothing fails. Errors
// name the socket: "notify /run/systemd/notify: Connection refused".
Error notifyServiceManager(std::string_view state);

}  // namespace vx
