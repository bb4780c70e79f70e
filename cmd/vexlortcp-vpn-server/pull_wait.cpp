// Concurrency model: see pull_wait.h.
#include "cmd/vexlortcp-vpn-server/pull_wait.h"

namespace vx::server {

bool PullWaiters::add(Waiter w) {
  if (waiters_.size() >= kMaxWaiting) return false;
  waiters_.push_back(std::move(w));
  return true;
}

void PullWaiters::remove(const Timer* timer) {
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i].timer.get() == timer) {
      waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
      return;
    }
  }
}

void PullWaiters::take(uint32_t seq, Woken& out) {
  for (size_t i = 0; i < waiters_.size();) {
    if (!waiters_[i].any && waiters_[i].seq == seq) {
      out.push_back(std::move(waiters_[i]));
      waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
    } else {
      ++i;
    }
  }
}

void PullWaiters::takeAny(Woken& out, size_t most) {
  for (size_t i = 0; i < waiters_.size() && most > 0;) {
    if (waiters_[i].any) {
      out.push_back(std::move(waiters_[i]));
      waiters_[i] = std::move(waiters_.back());
      waiters_.pop_back();
      --most;
    } else {
      ++i;
    }
  }
}

void PullWaiters::takeAll(Woken& out) {
  for (auto& w : waiters_) out.push_back(std::move(w));
  waiters_.clear();
}

void PullWaiters::wake(Woken& woken) {
  for (auto& w : woken) {
    // The posted handler keeps the timer alive even if its pull has gone in the meantime.
    asio::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
  }
  woken.clear();
}

}  // namespace vx::server
