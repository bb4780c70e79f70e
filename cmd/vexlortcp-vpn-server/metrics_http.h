// The metrics endpoint (--metrics-listen): a small HTTP/1.1 server on the server's own io
// threads for GET /metrics (the counters), GET /healthz (whether the server serves, for
// a load balancer's health check) and GET /sessions (who is connected). It faces whoever can reach its address, so it stays
// small: one request per connection (answered with Connection: close), a bound on
// connections at once and per source (MetricsConns: a connection that has not sent its
// request line gives way to a newcomer), on the size of a request head, a short deadline
// for the first byte and one for a connection's whole request and reply, so that idle or
// slow clients hold a place for a second or a few at most. Nothing here touches the packet
// path: the reply is made from atomic loads.
//
// Concurrency: every connection is one coroutine on the io_context it was accepted onto,
// owning its socket and its deadline; the table of places is shared by the accept loop
// and the connections under its own mutex, and an eviction runs on the evicted
// connection's own executor, where it cuts that connection's deadline short. The routes'
// handlers run on the connections' threads.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/metrics_http_request.h"
#include "cmd/vexlortcp-vpn-server/session_list.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::server {

struct MetricsHttpLimits {
  int64_t maxConnections = 16;
  int64_t maxPerSource = 2;  // an IPv4 address, an IPv6 /64
  size_t maxRequestBytes = 8192;  // request line and headers
  // From the accept to the first byte of the request line.
  Duration firstByteTimeout = std::chrono::seconds(1);
  // From the accept to the end of the reply.
  Duration requestTimeout = std::chrono::seconds(5);
  // A connection evicted younger than this may still send its request line until it is
  // this old and then take a place back (MetricsConns): room for a scraper between its
  // connect and its first write, kept short since each such connection holds a descriptor.
  Duration evictionGrace = std::chrono::milliseconds(20);
};

// The value of --metrics-listen: "HOST:PORT", "[V6]:PORT" or ":PORT" (every address), the
// port 1-65535 in decimal. Errors say what is wrong with the text.
struct MetricsListen {
  std::string host;
  int64_t port = 0;
};
Result<MetricsListen> parseMetricsListen(std::string_view text);

// What the endpoint serves, from the server's own state.
struct MetricsSources {
  std::function<std::string()> metrics;  // the exposition text
  // Set once the server begins to stop: /healthz answers 503 from then on. Null: never.
  const std::atomic<bool>* stopping = nullptr;
  // The sessions for GET /sessions; null: the path is not served.
  std::function<std::vector<SessionSnapshot>()> sessions;
};

// The endpoint's paths: /metrics, /healthz and, with a source for it, /sessions (JSON, or
// with ?format=table the table sessionsTable makes).
std::vector<HttpRoute> metricsRoutes(MetricsSources sources);

// Accepts on `acceptor` until it is closed; each connection goes to the executor that
// `nextExecutor` picks (called on the acceptor's executor only) and is answered by `routes`.
// An exception that ends a connection (one thrown by a handler) is reported through
// `debug`'s errorf.
asio::awaitable<void> metricsAcceptLoop(asio::ip::tcp::acceptor& acceptor,
                                        std::function<asio::any_io_executor()> nextExecutor,
                                        std::vector<HttpRoute> routes, MetricsHttpLimits limits,
                                        debugStats* debug);

}  // namespace vx::server
