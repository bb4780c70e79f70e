#include "internal/common/line_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

std::string notice(uint64_t n) { return "DROPPED " + std::to_string(n) + "\n"; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Everything readable within `quiet` of the last byte.
  std::string drain(std::chrono::milliseconds quiet = 300ms) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LineQueue, LinesOfManyThreadsArriveWholeAndInOrderPerThread) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  std::string got;
  std::thread reader([&] { got = p.drain(); });
  constexpr int kThreads = 4, kLines = 2000;
  {
    // Room for everything: nothing may be dropped here.
    LineQueue q(p.w, {1 << 24, 1 << 20}, notice);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&q, t] {
        for (int i = 0; i < kLines; ++i) {
          q.push("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " " +
                 std::string(static_cast<size_t>(i % 300), 'x') + "\n");
        }
      });
    }
    for (auto& th : producers) th.join();
    EXPECT_EQ(q.dropped(), 0u);
  }  // the destructor writes what is still queued
  reader.join();
  const std::regex shape(R"(thread=(\d) line=(\d+) (x*))");
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const std::string& l : lines(got)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(m[3].length(), i % 300);
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads} * kLines);
}

// Fills the pipe to the brim with "prefill" lines, so that the next write blocks.
void fillPipe(int w) {
  const int flags = ::fcntl(w, F_GETFL);
  ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
  while (::write(w, "prefill\n", 8) == 8) {
  }
  ::fcntl(w, F_SETFL, flags);
}

TEST(LineQueue, StuckReaderNeverBlocksAProducerAndTheGapIsReported) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  // Nobody reads and the pipe is full already: the writer's first write blocks, the queue
  // fills; pushes go on returning.
  fillPipe(p.w);
  LineQueue q(p.w, {4096, 64}, notice);
  constexpr int kPushes = 50000;
  auto producer = std::async(std::launch::async, [&q] {
    int accepted = 0;
    for (int i = 0; i < kPushes; ++i) accepted += q.push("line " + std::to_string(i) + "\n");
    return accepted;
  });
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready) << "a push waited for the reader";
  const int accepted = producer.get();
  EXPECT_GT(q.dropped(), 0u);
  EXPECT_EQ(static_cast<uint64_t>(accepted) + q.dropped(), uint64_t{kPushes});
  EXPECT_FALSE(q.flush(200ms));  // the reader is stuck: flushing gives up

  // The reader comes back; later lines flow again, the first one after a notice.
  std::string got;
  std::thread reader([&] { got = p.drain(); });
  EXPECT_TRUE(q.flush(5s));
  EXPECT_TRUE(q.push("after\n"));
  EXPECT_TRUE(q.flush(5s));
  reader.join();
  const std::vector<std::string> ls = lines(got);
  ASSERT_GE(ls.size(), 2u);
  EXPECT_EQ(ls.back(), "after");
  EXPECT_EQ(ls[ls.size() - 2].rfind("DROPPED ", 0), 0u) << ls[ls.size() - 2];
  // Every dropped line is in exactly one notice, and the lines that got through are in order.
  uint64_t reported = 0;
  int last = -1;
  for (const std::string& l : ls) {
    if (l == "prefill") continue;
    if (l.rfind("DROPPED ", 0) == 0) {
      reported += std::stoull(l.substr(8));
    } else if (l != "after") {
      ASSERT_EQ(l.rfind("line ", 0), 0u) << l;
      const int i = std::stoi(l.substr(5));
      EXPECT_GT(i, last);
      last = i;
    }
  }
  EXPECT_EQ(reported, q.dropped());
  const auto count = [&ls](auto pred) {
    return static_cast<size_t>(std::count_if(ls.begin(), ls.end(), pred));
  };
  const size_t notices = count([](const std::string& l) { return l.rfind("DROPPED ", 0) == 0; });
  const size_t prefill = count([](const std::string& l) { return l == "prefill"; });
  EXPECT_EQ(ls.size() - 1 - prefill, static_cast<size_t>(accepted) + notices);
}

TEST(LineQueue, FlushWaitsForASlowReaderThatKeepsReading) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  LineQueue q(p.w, {1 << 24, 1 << 20}, notice);
  const std::string line(1000, 'y');
  constexpr int kLines = 4000;  // 4 MB: the reader needs 0.5 s at least
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(q.push(line + "\n"));
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    char buf[16384];
    // Slow, but never stuck for long: 16 kB every 2 ms, so a 64 kB write takes some 8 ms.
    while (read < kLines * (line.size() + 1)) {
      pollfd pf{p.r, POLLIN, 0};
      if (::poll(&pf, 1, 2000) <= 0) return;
      const ssize_t n = ::read(p.r, buf, sizeof buf);
      if (n <= 0) return;
      read += static_cast<size_t>(n);
      std::this_thread::sleep_for(2ms);
    }
  });
  // The stall bound is below the whole time the writes take, far above one write's.
  EXPECT_TRUE(q.flush(300ms));
  reader.join();
  EXPECT_EQ(read.load(), kLines * (line.size() + 1));
}

TEST(LineQueue, AClosedReaderFailsTheWritesButNotTheProducer) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  ::close(p.r);
  p.r = -1;
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  {
    LineQueue q(p.w, {4096, 64}, notice);
    for (int i = 0; i < 100; ++i) q.push("gone\n");
    EXPECT_TRUE(q.flush(2s));  // given up on, not waited for
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace vx
