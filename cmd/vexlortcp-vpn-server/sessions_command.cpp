#include "cmd/vexlortcp-vpn-server/sessions_command.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cmd/vexlortcp-vpn-server/metrics_http.h"
#include "internal/common/flags.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

namespace {

using Clock = std::chrono::steady_clock;

// The body of the reply is at most what 65,536 sessions take, with room to spare.
constexpr size_t kMaxReply = 64u << 20;

int millisLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Waits for `events` on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    const int n = ::poll(&p, 1, millisLeft(until));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A connected, non-blocking socket to host:port, or the reason there is none.
int connectTo(const std::string& host, const std::string& port, Clock::time_point until,
              std::string* why) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *why = std::string("resolve ") + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      *why = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, until)) {
        *why = "connect: timed out";
        ::close(fd);
        fd = -1;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
      if (rc != 0) errno = err != 0 ? err : errno;
    }
    if (rc != 0) {
      *why = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// One request, and everything the server sends until it closes.
std::optional<std::string> exchange(int fd, const std::string& request, Clock::time_point until,
                                    std::string* why) {
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, until)) {
        *why = "timed out sending the request";
        return std::nullopt;
      }
    } else {
      *why = std::string("send: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      if (reply.size() > kMaxReply) {
        *why = "the reply is larger than 64 MiB";
        return std::nullopt;
      }
    } else if (n == 0) {
      return reply;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(fd, POLLIN, until)) {
        *why = "timed out waiting for the reply";
        return std::nullopt;
      }
    } else {
      *why = std::string("recv: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<HttpResponse> parseHttpResponse(std::string_view text) {
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || !text.starts_with("HTTP/1.")) return std::nullopt;
  const size_t lineEnd = text.find("\r\n");
  const std::string_view line = text.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line[8] != ' ') return std::nullopt;
  HttpResponse r;
  const std::string_view code = line.substr(9, 3);
  const auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
  if (ec != std::errc() || p != code.data() + code.size() || r.status < 100) return std::nullopt;
  if (line.size() > 13) r.reason = std::string(line.substr(13));
  r.body = std::string(text.substr(headEnd + 4));
  return r;
}

CommandEnd runSessionsCommand(const std::vector<std::string>& args) {
  FlagSet fs("vexlortcp-vpn-server sessions");
  std::string* listen = fs.addString(
      "metrics-listen", "127.0.0.1:9153",
      "the server's --metrics-listen, HOST:PORT (a wildcard host means this machine)");
  bool* json = fs.addBool("json", false, "print the endpoint's JSON instead of the table");
  Duration* timeout = fs.addDuration("timeout", std::chrono::seconds(5),
                                     "time allowed for the whole exchange");
  if (Error err = fs.parse(args)) {
    if (isHelpRequest(err)) return {fs.usage(), "", 0};
    return {"", err.message() + "\n" + fs.usage(), 2};
  }
  Result<MetricsListen> where = parseMetricsListen(*listen);
  if (!where) return {"", where.error().message() + "\n", 2};
  std::string host = where->host;
  // The server listens on every address: ask it on this machine's own.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const std::string port = std::to_string(where->port);
  const std::string url = "http://" + joinHostPort(host, port) + "/sessions";
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(*timeout, Duration::zero()));

  std::string why;
  const int fd = connectTo(host, port, until, &why);
  if (fd < 0) return {"", "GET " + url + ": " + why + "\n", 1};
  const std::string request = std::string("GET /sessions") + (*json ? "" : "?format=table") +
                              " HTTP/1.1\r\nHost: " + joinHostPort(host, port) +
                              "\r\nConnection: close\r\n\r\n";
  std::optional<std::string> raw = exchange(fd, request, until, &why);
  ::close(fd);
  if (!raw) return {"", "GET " + url + ": " + why + "\n", 1};
  std::optional<HttpResponse> r = parseHttpResponse(*raw);
  if (!r) return {"", "GET " + url + ": the reply is not HTTP\n", 1};
  if (r->status == 404) {
    return {"", "GET " + url + ": 404 Not Found: this server keeps no session list\n", 1};
  }
  if (r->status != 200) {
    return {"", "GET " + url + ": " + std::to_string(r->status) + " " + r->reason + "\n", 1};
  }
  return {std::move(r->body), "", 0};
}

}  // namespace vx::server
