// Concurrency model: see request_budget.h.
#include "cmd/vexlortcp-vpn-server/request_budget.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

namespace vx::server {

bool RequestBudget::tryTakeLocked(size_t n) {
  if (held_ != 0 && (n > limit_ || held_ > limit_ - n)) return false;
  held_ += n;
  return true;
}

void RequestBudget::wakeFirstLocked() {
  if (waiters_.empty()) return;
  const std::shared_ptr<Waiter>& w = waiters_.front();
  if (w->woken) return;
  w->woken = true;
  asio::post(w->ex, [t = w->timer] { t->cancel(); });
}

asio::awaitable<bool> RequestBudget::take(size_t n, Clock::time_point until,
                                          std::function<bool()> wanted) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Nobody overtakes those already waiting.
    if (waiters_.empty() && tryTakeLocked(n)) co_return true;
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  w->ex = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex);
  std::list<std::shared_ptr<Waiter>>::iterator at;
  {
    std::lock_guard<std::mutex> lock(m_);
    at = waiters_.insert(waiters_.end(), w);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_);
      w->woken = false;
      if (at == waiters_.begin() && tryTakeLocked(n)) {
        waiters_.erase(at);
        wakeFirstLocked();  // there may be room for the next one too
        co_return true;
      }
    }
    const auto now = Clock::now();
    if (now >= until || (wanted && !wanted())) break;
    w->timer->expires_at(std::min(until, now + kRecheck));
    (void)co_await w->timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::lock_guard<std::mutex> lock(m_);
  const bool first = at == waiters_.begin();
  waiters_.erase(at);
  if (first) wakeFirstLocked();  // a wake-up meant for this waiter goes to the next
  co_return false;
}

bool RequestBudget::tryTake(size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  return waiters_.empty() && tryTakeLocked(n);
}

void RequestBudget::give(size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  held_ -= std::min(n, held_);
  wakeFirstLocked();
}

size_t RequestBudget::held() const {
  std::lock_guard<std::mutex> lock(m_);
  return held_;
}

}  // namespace vx::server
