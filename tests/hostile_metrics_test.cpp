// The metrics endpoint against connections that take its places and ask nothing: idle
// connections, each reopened as soon as the server ends it, from the scraper's own address,
// from another one and from twenty, while a scraper scrapes at a steady pace. Each case
// prints how many scrapes were served and checks that all were.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/metrics_scrape.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Keeps `count` connections open to the endpoint without sending a byte, connection k from
// sources[k % size]; each one the server ends is opened again at once. Bounded: it stops
// by itself after 30 s or 1,000,000 reopens.
class IdleChurn {
 public:
  IdleChurn(uint16_t port, std::vector<std::string> sources, int count)
      : port_(port), sources_(std::move(sources)), fds_(size_t(count), -1),
        thread_([this] { run(); }) {}
  ~IdleChurn() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  void run() {
    const auto until = Clock::now() + 30s;
    for (size_t k = 0; k < fds_.size(); ++k) fds_[k] = open(k);
    std::vector<pollfd> p(fds_.size());
    char buf[4096];
    while (!stop_ && Clock::now() < until && reopened_ < 1000000) {
      for (size_t k = 0; k < fds_.size(); ++k) p[k] = {fds_[k], POLLIN, 0};
      if (::poll(p.data(), p.size(), 5) < 0) break;
      for (size_t k = 0; k < fds_.size(); ++k) {
        if (fds_[k] >= 0 && p[k].revents == 0) continue;
        if (fds_[k] >= 0 && ::recv(fds_[k], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (fds_[k] >= 0) ::close(fds_[k]);
        fds_[k] = open(k);
        ++reopened_;
      }
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int open(size_t k) { return connectLoopback(port_, sources_[k % sources_.size()].c_str()); }

  const uint16_t port_;
  const std::vector<std::string> sources_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST(HostileMetrics, ScrapesServedWhileTwentyIdleConnectionsAreReopened) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("127.0.0." + std::to_string(10 + i));
  struct Case {
    const char* name;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"from the scraper's own address", {"127.0.0.1"}},
      {"from one other address", {"127.0.0.2"}},
      {"from twenty addresses", twenty},
  };
  constexpr int kScrapes = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t metricsPort = freeTcpPort();
    RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                   "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(s);
    IdleChurn churn(metricsPort, c.sources, 20);
    std::this_thread::sleep_for(300ms);  // every place is taken by now
    int served = 0;
    double slowest = 0;
    for (int i = 0; i < kScrapes; ++i) {
      const auto t0 = Clock::now();
      if (scrape(metricsPort, 2s, "127.0.0.1")) ++served;
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_until(t0 + 200ms);
    }
    churn.stop();
    std::printf("metrics scrapes served beside 20 idle connections reopened %s: %d of %d "
                "(slowest %.1f ms; the idle ones reopened %d times)\n",
                c.name, served, kScrapes, slowest, churn.reopened());
    EXPECT_EQ(served, kScrapes);
    EXPECT_GT(churn.reopened(), 20) << "the server ended no idle connection";
  }
}

}  // namespace
}  // namespace vx::testing
