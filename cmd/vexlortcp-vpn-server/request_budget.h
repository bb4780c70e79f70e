// The budget for request payloads held by the connections of the server: a connection
// takes the bytes of a payload before it reads them and gives them back once the request
// has been answered. When the budget is spent, a connection waits before it reads on
// (backpressure through its socket) instead of being served from unbounded memory.
//
// Concurrency: a small mutex guards the count and the queue of waiters; it is a leaf and
// held for a few steps only. Waiters are served in the order they came. A waiter waits on
// a timer on its own coroutine's executor; whoever gives bytes back posts a cancel of the
// first waiter's timer to that executor, so no Asio object is touched from another thread.
// The server gives each io thread a budget of its own (a share of the whole), so the mutex
// is normally taken by one thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <asio.hpp>

namespace vx::server {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestBudget(size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes n bytes, waiting while the budget is spent: true once taken, false when `until`
  // passes or `wanted` (asked every kRecheck while waiting) says the caller has gone, for
  // instance because its socket was closed. A request larger than the whole budget gets
  // through when nothing else is held, so no request waits for ever.
  asio::awaitable<bool> take(size_t n, Clock::time_point until, std::function<bool()> wanted);
  // Takes n bytes only if that needs no wait.
  bool tryTake(size_t n);
  void give(size_t n);
  size_t held() const;

  static constexpr auto kRecheck = std::chrono::milliseconds(100);

 private:
  struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
    bool woken = false;  // a cancel is on its way
  };
  bool tryTakeLocked(size_t n);
  void wakeFirstLocked();

  const size_t limit_;
  mutable std::mutex m_;
  size_t held_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;  // first come first
};

// Bytes of a taken budget, given back when the lease goes (moved with the request).
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(RequestBudget* budget, size_t n) : budget_(budget), n_(n) {}
  BudgetLease(BudgetLease&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      n_ = o.n_;
      o.budget_ = nullptr;
    }
    return *this;
  }
  ~BudgetLease() { reset(); }
  void reset() {
    if (budget_ != nullptr) budget_->give(n_);
    budget_ = nullptr;
  }

 private:
  RequestBudget* budget_ = nullptr;
  size_t n_ = 0;
};

}  // namespace vx::server
