#include "tests/support/metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace vx::testing {

int connectLoopback(uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    // The port is chosen at connect, with the destination known, so that many connections
    // from one source do not run out of ports held by closed ones.
#ifdef IP_BIND_ADDRESS_NO_PORT
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == ECONNRESET) return out;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> httpExchange(uint16_t port, const std::string& request,
                                        std::chrono::milliseconds timeout, const char* source) {
  const int fd = connectLoopback(port, source);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> r;
  if (sendAll(fd, request)) r = readToEnd(fd, timeout);
  ::close(fd);
  return r;
}

std::optional<std::map<std::string, uint64_t>> scrape(uint16_t port,
                                                      std::chrono::milliseconds timeout,
                                                      const char* source) {
  auto r = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n", timeout, source);
  if (!r || r->rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return std::nullopt;
  const size_t body = r->find("\r\n\r\n");
  std::map<std::string, uint64_t> out;
  std::istringstream in(r->substr(body + 4));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stoull(line.substr(sp + 1));
  }
  return out;
}

}  // namespace vx::testing
