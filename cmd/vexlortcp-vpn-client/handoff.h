// The Android hand-off: the app that owns the device's VPN interface connects to a Unix
// stream socket at a path we name and passes the TUN descriptor with SCM_RIGHTS.
//
// Runs on the main thread during start-up, before any other task exists, so it is plain
// blocking POSIX code; poll() bounds every wait.
#pragma once

#include <chrono>
#include <string>

#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::client {

inline constexpr std::chrono::seconds kHandoffWait{10};
// How long a connected app may take to send its message.
inline constexpr std::chrono::seconds kHandoffReceiveLimit{10};

// Listens at path (replacing whatever is there; the socket is owner-only from the moment
// it exists), prints "TUNFD READY <path>", accepts one connection within `wait`, and
// receives one marker byte with the descriptor. Returns the descriptor, to be used as
// "android-tun". The path is removed and every socket closed on every way out; received
// descriptors other than the one returned are closed.
Result<int> receiveTunFD(const std::string& path, Duration wait,
                         Duration receiveLimit = kHandoffReceiveLimit);

}  // namespace vx::client
