// spinThenWaitMutex: a mutex for short critical sections that many threads want at once,
// such as the TUN write lock. A thread that finds it held first spins for a few tens of
// microseconds, then sleeps like a std::mutex. The section it guards is one write(2) of
// 10-40 us; putting a waiter to sleep and waking it again costs about as much on a virtual
// machine, and the lock would stand idle for that long at every hand-over.
#pragma once

#include <atomic>
#include <mutex>

namespace vx::server {

class spinThenWaitMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      // Read before trying: spinning on try_lock would keep taking the cache line away
      // from the holder.
      if (!held_.load(std::memory_order_relaxed) && mu_.try_lock()) {
        held_.store(true, std::memory_order_relaxed);
        return;
      }
      cpuRelax();
    }
    mu_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  // Some 30-140 us: a pause takes 30-140 ns on current x86 cores (32 ns on this project's
  // benchmark machine).
  static constexpr int kSpins = 1000;

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
  std::atomic<bool> held_{false};  // a hint only: mu_ is what excludes
};

}  // namespace vx::server
