#include "cmd/vexlortcp-vpn-server/metrics_http.h"

#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <utility>

#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/protocol/deadline.h"

namespace vx::server {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After a failed accept that leaves the listener open (out of descriptors), before the next.
constexpr auto kMetricsAcceptBackoff = std::chrono::milliseconds(100);
// Time left to write an error reply once the request's own deadline has passed.
constexpr auto kErrorReplyTime = std::chrono::seconds(1);

std::string reply(int status, std::string_view reason, std::string_view contentType,
                  std::string_view body, bool withBody, std::string_view extraHeaders = {}) {
  std::string out = strprintf("HTTP/1.1 %d %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n",
                              status, static_cast<int>(reason.size()), reason.data(),
                              static_cast<int>(contentType.size()), contentType.data(),
                              body.size());
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  if (withBody) out += body;
  return out;
}

std::string textError(int status, std::string_view reason, bool withBody,
                      std::string_view extraHeaders = {}) {
  const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return reply(status, reason, "text/plain; charset=utf-8", body, withBody, extraHeaders);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

// Holds one connection's place among the limit, given back when the connection ends.
// Move-only: the coroutine's frame takes it over from the call's argument, and only one
// of the two may give the place back.
struct SlotGuard {
  explicit SlotGuard(std::shared_ptr<std::atomic<int64_t>> o) : open(std::move(o)) {}
  SlotGuard(SlotGuard&& other) noexcept : open(std::move(other.open)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    if (open) open->fetch_sub(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<std::atomic<int64_t>> open;
};

// g++ 12 at -O1 mistakes the coroutine frame's own operator delete (Asio's, matching its
// aligned operator new) for a mismatched one here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> serveMetricsConn(tcp::socket socket, SlotGuard slot,
                                       std::shared_ptr<const std::function<std::string()>> body,
                                       MetricsHttpLimits limits) {
  (void)slot;
  protocol::Deadline<tcp::socket> deadline(socket);
  deadline.expiresAfter(limits.requestTimeout);
  std::string head;
  std::string answer;
  char buf[2048];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) {
      if (!deadline.expired()) co_return;  // the client went away
      answer = httpErrorReply(408, "Request Timeout");
      break;
    }
    // Look for the blank line only from where it can start in the new bytes.
    const size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buf, n);
    size_t end = head.find("\r\n\r\n", from);
    size_t endLf = head.find("\n\n", from);
    if (endLf < end) end = endLf;
    if (end != std::string::npos && end <= limits.maxRequestBytes) {
      head.resize(end);
      answer = metricsHttpReply(head, *body);
      break;
    }
    if (head.size() > limits.maxRequestBytes) {
      answer = httpErrorReply(431, "Request Header Fields Too Large");
      break;
    }
  }
  if (deadline.expired()) deadline.expiresAfter(kErrorReplyTime);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
  (void)written;
  std::error_code ignored;
  if (!wec) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

std::string httpErrorReply(int status, std::string_view reason) {
  return textError(status, reason, true);
}

std::string metricsHttpReply(std::string_view head, const std::function<std::string()>& body) {
  const size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return httpErrorReply(400, "Bad Request");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isToken(target) || version.size() != 8 ||
      version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return httpErrorReply(400, "Bad Request");
  }
  const bool head_only = method == "HEAD";
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return textError(404, "Not Found", !head_only);
  if (method != "GET" && !head_only) {
    return textError(405, "Method Not Allowed", true, "Allow: GET, HEAD\r\n");
  }
  return reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body(), !head_only);
}

asio::awaitable<void> metricsAcceptLoop(tcp::acceptor& acceptor,
                                        std::function<asio::any_io_executor()> nextExecutor,
                                        std::function<std::string()> body,
                                        MetricsHttpLimits limits, debugStats* debug) {
  auto open = std::make_shared<std::atomic<int64_t>>(0);
  auto shared = std::make_shared<const std::function<std::string()>>(std::move(body));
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
    if (open->fetch_add(1, std::memory_order_acq_rel) >= limits.maxConnections) {
      open->fetch_sub(1, std::memory_order_acq_rel);
      std::error_code ignored;
      socket.close(ignored);  // full: the scraper tries again at its next interval
      continue;
    }
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex, serveMetricsConn(std::move(socket), SlotGuard(open), shared, limits),
                   [debug](std::exception_ptr e) { logEscaped(debug, "metrics connection", e); });
  }
}

}  // namespace vx::server
