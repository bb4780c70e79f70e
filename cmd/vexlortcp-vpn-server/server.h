// The server's run: the start-up after the flags are checked, in its order (the
// diagnostics record, the host setup, the engine, the listeners, the banner, the tasks),
// serving, and the stop. Threads: the listeners, the signal watcher, the statistics and
// status reporters, the metrics endpoint and the expiry sweep live on the first io_context
// (listener.h), which the main thread runs; the TUN reader is a thread of its own.
#pragma once

#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/options.h"

namespace vx::server {

// The banner lines, without line feeds: the listening line, the mode or interface line,
// the TLS line when TLS is on, the PROXY line when PROXY headers are, the chunk line.
std::vector<std::string> bannerLines(const ServerOptions& o, const std::string& addr);

// Runs the server until SIGINT or SIGTERM and ends the process: status 1 when the host
// setup or listening fails, 0 after a normal stop.
[[noreturn]] void runServer(const ServerOptions& o);

}  // namespace vx::server
