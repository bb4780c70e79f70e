// Readiness and status for a service manager that listens on $NOTIFY_SOCKET (systemd with
// Type=notify): READY=1 once the server listens, then STATUS= with the session and
// connection counts whenever they changed, STOPPING=1 when a signal stops it. Without
// $NOTIFY_SOCKET none of this runs.
//
// Threads: both run on the server's first io_context (the status loop as a coroutine, the
// stop notice from the signal watcher); no lock: the gauges they read are atomics of the
// diagnostics record.
#pragma once

#include <asio.hpp>
#include <string>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "internal/common/duration.h"

namespace vx::server {

// How often the status is looked at; a datagram goes out only when it changed.
inline constexpr Duration kServiceStatusInterval = std::chrono::seconds(1);

// "serving 3 sessions, 7 connections" from the record's gauges.
std::string serviceStatus(const debugStats& d);

// Sends READY=1 with the first status, then the status whenever it changed, once per
// interval, on the coroutine's executor, until its timer is cancelled. A failing send is
// reported once as an error line.
asio::awaitable<void> serviceStatusLoop(debugStats& d, Duration interval);

// STOPPING=1, when a service manager listens.
void notifyStopping(debugStats* d);

}  // namespace vx::server
