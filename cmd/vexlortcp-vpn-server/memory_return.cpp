// See memory_return.h.
#include "cmd/vexlortcp-vpn-server/memory_return.h"

#include <atomic>
#include <limits>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vx::server {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> lastTrim{std::numeric_limits<int64_t>::min() / 2};  // ns on Clock
std::atomic<bool> trimPending{false};
std::atomic<uint64_t> trims{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void trimNow() {
  lastTrim.store(nowNs(), std::memory_order_relaxed);
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
  trims.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void returnFreedMemorySoon(const asio::any_io_executor& ex, size_t freed) {
  if (freed < kLargeFree) return;
  // One trim waits at a time; the frees that come meanwhile are served by it.
  if (trimPending.exchange(true, std::memory_order_acq_rel)) return;
  const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kTrimEvery).count();
  const int64_t wait = lastTrim.load(std::memory_order_relaxed) + every - nowNs();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(std::chrono::nanoseconds(wait > 0 ? wait : 0));
  timer->async_wait([timer](const std::error_code&) {
    trimPending.store(false, std::memory_order_release);
    trimNow();
  });
}

uint64_t memoryTrims() { return trims.load(std::memory_order_relaxed); }

}  // namespace vx::server
