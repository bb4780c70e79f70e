#include "cmd/vexlortcp-vpn-server/spin_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::server {
namespace {

// Threads that hold the lock for a while (so that others spin, and some outwait the spin
// and sleep) never overlap, and every increment survives.
TEST(SpinThenWaitMutex, ExcludesAcrossSpinningAndSleepingWaiters) {
  spinThenWaitMutex mu;
  long counter = 0;
  int inside = 0;
  int overlaps = 0;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<spinThenWaitMutex> lock(mu);
        if (++inside != 1) ++overlaps;
        ++counter;
        // Now and then a hold longer than the spin, so that waiters go to sleep too.
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(SpinThenWaitMutex, TryLockFailsWhileHeld) {
  spinThenWaitMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace vx::server
