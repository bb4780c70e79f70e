// Concurrency model: see pull_wait.h.
#include "cmd/vexlortcp-vpn-server/pull_wait.h"

namespace vx::server {

bool WakeSignal::add(const asio::any_io_executor& ex, const std::shared_ptr<Timer>& timer,
                     const std::shared_ptr<DirectWait>& direct) {
  std::lock_guard<std::mutex> lock(m_);
  if (fired_) return false;
  waiters_.push_back({ex, timer, direct});
  return true;
}

void WakeSignal::removeWaiter(const Timer* timer) {
  std::lock_guard<std::mutex> lock(m_);
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i].timer.get() == timer) {
      waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
      return;
    }
  }
}

void WakeSignal::fire() {
  std::vector<Waiter> woken;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (fired_) return;
    fired_ = true;
    woken.swap(waiters_);
  }
  for (auto& w : woken) {
    // The posted handler keeps the timer alive even if its pull has gone in the meantime.
    asio::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
  }
}

}  // namespace vx::server
