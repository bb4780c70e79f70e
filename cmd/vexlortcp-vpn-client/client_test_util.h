// Helpers for the client's unit tests: a scripted loopback server, the fake TUN and stdout
// capture of the shared test support, and a runner that bounds every test coroutine in
// time. Only tests include this.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-client/session.h"
#include "cmd/vexlortcp-vpn-client/sync.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/messages.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/tun_socket_pair.h"

// ASSERT_* cannot be used in a coroutine (it returns); this fails the test and co_returns.
#define CO_ASSERT(cond)                                \
  do {                                                 \
    if (!(cond)) {                                     \
      ADD_FAILURE() << "assertion failed: " << #cond;  \
      co_return;                                       \
    }                                                  \
  } while (0)

namespace vx::client::testutil {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Runs body on io until it finishes or `limit` passes; fails the test on a time-out and
// rethrows an exception that escaped the body.
template <class F>
void runTest(asio::io_context& io, F&& body, std::chrono::milliseconds limit = 20s) {
  bool done = false;
  std::exception_ptr escaped;
  asio::co_spawn(io, std::forward<F>(body), [&](std::exception_ptr e) {
    done = true;
    escaped = e;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish within " << limit.count() << " ms";
  if (escaped) std::rethrow_exception(escaped);
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(kAsTuple);
}

// Polls pred every few milliseconds; false when `limit` passed first.
inline asio::awaitable<bool> waitUntil(std::function<bool()> pred,
                                       std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleepFor(2ms);
  }
  co_return true;
}

struct FakeRequest {
  int conn;  // index of the connection it came on, from 0
  uint32_t id;
  Bytes payload;
  uint32_t reserved = 0;  // the request frame's reserved word
};

struct FakeReply {
  Bytes payload;
  std::optional<uint32_t> id;          // default: the request's ID
  std::chrono::milliseconds delay{0};  // before answering
  bool hangUp = false;                 // close the connection instead of answering
  bool closeAfter = false;             // answer, then close the connection (an idle close)
};

// A loopback TCP server that answers each request frame with what the handler says.
class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeServer(asio::io_context& io, Handler h)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(h)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~FakeServer() { stop(); }

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  int serverCloses() const { return serverCloses_; }
  const std::vector<FakeRequest>& requests() const { return requests_; }
  void setHandler(Handler h) { handler_ = std::move(h); }

  void stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : live_) s->close(ignored);
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      live_.push_back(s);
      asio::co_spawn(acceptor_.get_executor(), serve(s, connections_++), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, int conn) {
    for (;;) {
      Result<protocol::RequestFrame> f = co_await protocol::ReadRequestFrame(*s);
      if (!f) break;
      requests_.push_back(FakeRequest{conn, f->requestID, f->payload, f->reserved});
      FakeReply r = handler_(requests_.back());
      if (r.delay > 0ms) co_await sleepFor(r.delay);
      if (r.hangUp) break;
      if (Error e = co_await protocol::WriteResponseFrame(*s, r.id.value_or(f->requestID),
                                                          r.payload)) {
        break;
      }
      if (r.closeAfter) break;
    }
    std::error_code ignored;
    s->close(ignored);
    ++serverCloses_;
  }

  tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  Handler handler_;
  int connections_ = 0;
  int serverCloses_ = 0;
  std::vector<FakeRequest> requests_;
  std::list<std::shared_ptr<tcp::socket>> live_;
};

// The descriptors open in this process.
inline std::set<int> openFds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Every descriptor in one of this process's epoll sets with the events it is registered
// for (the "tfd:" lines of each set's fdinfo).
struct EpollEntry {
  int fd;
  uint32_t events;
};
inline std::vector<EpollEntry> epollRegistrations() {
  std::vector<EpollEntry> out;
  for (int e : openFds()) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(e);
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    if (std::string(link) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(e));
    for (std::string line; std::getline(info, line);) {
      unsigned fd = 0, events = 0;
      if (std::sscanf(line.c_str(), "tfd: %u events: %x", &fd, &events) == 2) {
        out.push_back({static_cast<int>(fd), events});
      }
    }
  }
  return out;
}

// A loopback port with nothing listening on it (bound once, then released).
inline uint16_t refusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The fake TUN: its client end goes to the code under test (handOver), its peer end stays
// with the test.
using vx::testing::TunSocketPair;

using testsupport::StdoutCapture;

// Bytes 0, 1, 2, ... of the given length, so that a shifted or mixed-up piece shows.
inline Bytes patterned(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// The sizer and lane settings a test varies; the rest is fixed.
struct TestClientOptions {
  int64_t start = 65535, min = 32, max = 65535, growAfter = 64, reconnectEvery = 32;
  Duration timeout = 2s;
  bool log = false;
};
inline vpnClientOptions sessionOptions(const std::string& serverAddr,
                                       const TestClientOptions& o = {}) {
  vpnClientOptions v;
  v.serverAddr = serverAddr;
  v.token = "secret";
  v.ipv4 = *IPAddr::parse("10.123.0.2");
  v.ipv6 = *IPAddr::parse("fd7a:5665:786c:6f72::2");
  v.chunkStart = o.start;
  v.chunkMin = o.min;
  v.chunkMax = o.max;
  v.chunkGrowAfter = o.growAfter;
  v.reconnectEvery = o.reconnectEvery;
  v.timeout = o.timeout;
  v.adaptLog = o.log;
  return v;
}

// A client session whose lanes dial `serverAddr` and whose TUN descriptor is `tunFd`.
inline std::unique_ptr<vpnClient> makeClient(asio::io_context& io, const std::string& serverAddr,
                                             int tunFd, const TestClientOptions& o = {}) {
  auto ex = io.get_executor();
  auto r = newVPNClient(ex, std::make_unique<TunFile>(ex, tunFd, "tun"),
                        sessionOptions(serverAddr, o));
  if (!r) return nullptr;
  return std::move(r).value();
}

}  // namespace vx::client::testutil
