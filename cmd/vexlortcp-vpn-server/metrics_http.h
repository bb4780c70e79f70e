// The metrics endpoint (--metrics-listen): a small HTTP/1.1 server for GET /metrics, on the
// server's own io threads. It faces whoever can reach its address, so it stays small:
// one request per connection (answered with Connection: close), a bound on connections at
// once (more are closed as soon as they are accepted), on the size of a request head, and
// one deadline for a connection's whole request and reply, so that idle or slow clients
// hold a slot for a few seconds at most. Nothing here touches the packet path: the reply
// is made from atomic loads of the diagnostics record.
//
// Concurrency: every connection is one coroutine on the io_context it was accepted onto;
// the count of connections is atomic, shared by the accept loop and the connections.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::server {

struct MetricsHttpLimits {
  int64_t maxConnections = 16;
  size_t maxRequestBytes = 8192;  // request line and headers
  Duration requestTimeout = std::chrono::seconds(5);
};

// The value of --metrics-listen: "HOST:PORT", "[V6]:PORT" or ":PORT" (every address), the
// port 1-65535 in decimal. Errors say what is wrong with the text.
struct MetricsListen {
  std::string host;
  int64_t port = 0;
};
Result<MetricsListen> parseMetricsListen(std::string_view text);

// The whole reply (status line, headers, body) to a request head: the request line and the
// headers without the blank line that ends them. GET and HEAD of /metrics (a query is
// ignored) get the exposition text that `body` makes; other paths 404, other methods 405,
// anything that is not an HTTP/1.x request line 400.
std::string metricsHttpReply(std::string_view head, const std::function<std::string()>& body);

// A bodyless error reply such as "431 Request Header Fields Too Large".
std::string httpErrorReply(int status, std::string_view reason);

// Accepts on `acceptor` until it is closed; each connection goes to the executor that
// `nextExecutor` picks (called on the acceptor's executor only). An exception that ends a
// connection (one thrown by `body`) is reported through `debug`'s errorf.
asio::awaitable<void> metricsAcceptLoop(asio::ip::tcp::acceptor& acceptor,
                                        std::function<asio::any_io_executor()> nextExecutor,
                                        std::function<std::string()> body,
                                        MetricsHttpLimits limits, debugStats* debug);

}  // namespace vx::server
