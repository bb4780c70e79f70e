// Concurrency model: see metrics_http.h.
#include "cmd/vexlortcp-vpn-server/metrics_http.h"

#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "cmd/vexlortcp-vpn-server/metrics_conns.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/deadline.h"

namespace vx::server {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After a failed accept that leaves the listener open (out of descriptors), before the next.
constexpr auto kMetricsAcceptBackoff = std::chrono::milliseconds(100);
// Time left to write an error reply once the request's own deadline has passed.
constexpr auto kErrorReplyTime = std::chrono::seconds(1);

// What the accept loop and every connection share; the last connection to end frees it.
struct Endpoint {
  Endpoint(std::vector<HttpRoute> r, MetricsHttpLimits l)
      : routes(std::move(r)), limits(l), conns(l.maxConnections, l.maxPerSource) {}
  const std::vector<HttpRoute> routes;
  const MetricsHttpLimits limits;
  MetricsConns conns;
};

// One connection: its socket, its deadline and its place in the table, given back when it
// goes. The deadline and `evicted` are used on the socket's executor only.
struct MetricsConn {
  MetricsConn(tcp::socket s, std::shared_ptr<Endpoint> e)
      : socket(std::move(s)), deadline(socket), endpoint(std::move(e)) {}
  ~MetricsConn() { endpoint->conns.leave(entry); }
  MetricsConn(const MetricsConn&) = delete;
  MetricsConn& operator=(const MetricsConn&) = delete;

  // The time left until `sinceAccept` after the accept (zero or less: none).
  Duration leftOf(Duration sinceAccept) const {
    return sinceAccept - (std::chrono::steady_clock::now() - accepted);
  }
  // The place went to a newcomer. A connection younger than the grace may still send its
  // request line until it is that old; an older one ends now.
  void evict() {
    evicted = true;
    deadline.expiresAfter(leftOf(endpoint->limits.evictionGrace));
  }

  tcp::socket socket;
  protocol::Deadline<tcp::socket> deadline;
  std::shared_ptr<Endpoint> endpoint;
  MetricsConns::Entry entry;
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  bool evicted = false;
};

// g++ 12 at -O1 mistakes the coroutine frame's own operator delete (Asio's, matching its
// aligned operator new) for a mismatched one here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> serveMetricsConn(std::shared_ptr<MetricsConn> conn) {
  tcp::socket& socket = conn->socket;
  protocol::Deadline<tcp::socket>& deadline = conn->deadline;
  Endpoint& ep = *conn->endpoint;
  // An eviction that ran before this coroutine has set the deadline already.
  if (!conn->evicted) deadline.expiresAfter(conn->leftOf(ep.limits.firstByteTimeout));
  HttpHeadReader reader(ep.limits.maxRequestBytes);
  std::string answer;
  char buf[2048];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
    // Gone away, or evicted with nothing to show for it: closed without a word.
    if (ec && (!deadline.expired() || conn->evicted)) co_return;
    if (ec) {
      answer = httpErrorReply(408, "Request Timeout");
      break;
    }
    const bool first = reader.state() == HttpHeadReader::State::kEmpty;
    const bool lineBefore = reader.requestLineDone();
    reader.feed(std::string_view(buf, n));
    bool extend = first && !conn->evicted;
    if (!lineBefore && reader.requestLineDone()) {
      if (!ep.conns.asked(conn->entry)) co_return;  // evicted, and no place to take back
      extend = extend || conn->evicted;
      conn->evicted = false;
    }
    if (extend) deadline.expiresAfter(conn->leftOf(ep.limits.requestTimeout));
    if (reader.state() == HttpHeadReader::State::kComplete) {
      answer = httpReply(reader.head(), ep.routes);
      break;
    }
    if (reader.state() == HttpHeadReader::State::kTooLarge) {
      if (conn->evicted) co_return;
      answer = httpErrorReply(431, "Request Header Fields Too Large");
      break;
    }
  }
  if (deadline.expired()) deadline.expiresAfter(kErrorReplyTime);
  // Its place is given back before the answer goes out: a client that has read it may open
  // its next connection at once, before this one has been cleaned up.
  ep.conns.leave(conn->entry);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
  (void)written;
  // The place goes back before the peer can see the end: a checker that connects again the
  // moment this answer has ended must find it free, not held by a closed connection.
  ep.conns.leave(conn->entry);
  std::error_code ignored;
  if (!wec) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The target's query holds NAME=VALUE among its &-separated parts.
bool queryHas(std::string_view target, std::string_view name, std::string_view value) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (part.size() == name.size() + 1 + value.size() && part.starts_with(name) &&
        part[name.size()] == '=' && part.ends_with(value)) {
      return true;
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return false;
}

}  // namespace

Result<MetricsListen> parseMetricsListen(std::string_view text) {
  const std::string quoted = "--metrics-listen " + std::string(text) + ": ";
  Result<HostPort> hp = splitHostPort(text);
  if (!hp) return Error::make(quoted + "want HOST:PORT, [IPV6]:PORT or :PORT");
  const std::string& port = hp->port;
  int64_t value = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || port[0] == '+' ||
      value < 1 || value > 65535) {
    return Error::make(quoted + "the port must be 1-65535");
  }
  return MetricsListen{hp->host, value};
}

std::vector<HttpRoute> metricsRoutes(MetricsSources sources) {
  std::vector<HttpRoute> routes;
  routes.push_back({"/metrics", [metrics = std::move(sources.metrics)](const HttpRequestLine&) {
                      return HttpAnswer{200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                                        metrics()};
                    }});
  if (sources.sessions) {
    routes.push_back({"/sessions", [list = std::move(sources.sessions)](const HttpRequestLine& req) {
                        if (queryHas(req.target, "format", "table")) {
                          return HttpAnswer{200, "OK", "text/plain; charset=utf-8",
                                            sessionsTable(list())};
                        }
                        return HttpAnswer{200, "OK", "application/json", sessionsJSON(list())};
                      }});
  }
  routes.push_back({"/healthz", [stopping = sources.stopping](const HttpRequestLine&) {
                      if (stopping != nullptr && stopping->load(std::memory_order_acquire)) {
                        return HttpAnswer{503, "Service Unavailable", "text/plain; charset=utf-8",
                                          "stopping\n"};
                      }
                      return HttpAnswer{200, "OK", "text/plain; charset=utf-8", "ok\n"};
                    }});
  return routes;
}

asio::awaitable<void> metricsAcceptLoop(tcp::acceptor& acceptor,
                                        std::function<asio::any_io_executor()> nextExecutor,
                                        std::vector<HttpRoute> routes, MetricsHttpLimits limits,
                                        debugStats* debug) {
  auto ep = std::make_shared<Endpoint>(std::move(routes), limits);
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nextExecutor(), kAsTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      backoff.expires_after(kMetricsAcceptBackoff);
      (void)co_await backoff.async_wait(kAsTuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    std::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // gone already; the socket closes with its scope
    auto conn = std::make_shared<MetricsConn>(std::move(socket), ep);
    conn->entry.ex = conn->socket.get_executor();
    conn->entry.source = metricsSourceOf(peer.address());
    conn->entry.evict = [weak = std::weak_ptr<MetricsConn>(conn)] {
      if (const std::shared_ptr<MetricsConn> c = weak.lock()) c->evict();
    };
    // Refused: closed at once; the scraper tries again at its next interval.
    if (!ep->conns.admit(conn->entry)) continue;
    const asio::any_io_executor ex = conn->entry.ex;
    asio::co_spawn(ex, serveMetricsConn(std::move(conn)),
                   [debug](std::exception_ptr e) { logEscaped(debug, "metrics connection", e); });
  }
}

}  // namespace vx::server
