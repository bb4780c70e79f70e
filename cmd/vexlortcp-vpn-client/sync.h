// Coordination primitives for coroutines on one single-threaded io_context (the client has
// two: its main one and the download side's, see vpnClient). Every member of one object is
// called on that object's thread only, so nothing here takes a std::mutex; "waiting" always
// means a coroutine suspended on a timer that another coroutine cancels to wake it. Also the
// completion handler every task of the client is spawned with, so no exception goes unseen.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/common/output.h"

namespace vx::client {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// co_spawn's completion handler for the client's tasks: an exception escaping one is a bug;
// it is reported on standard error rather than silently dropped.
inline void reportEscapedException(const char* task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    printErrLine(std::string(task) + ": unexpected exception: " + ex.what());
  } catch (...) {
    printErrLine(std::string(task) + ": unexpected exception");
  }
}
// The same as a handler of its own: asio::co_spawn(ex, task(), logEscaped("upload pump")).
inline auto logEscaped(const char* task) {
  return [task](std::exception_ptr e) { reportEscapedException(task, e); };
}

// Gives other ready handlers a turn before the caller goes on. A retry that failed without
// suspending uses it so that it cannot monopolise the thread.
inline asio::awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The pause before a lane's next try after its transport failed. The first retry goes at
// once (a reset connection usually comes back at once); while the failures go on, as when
// the server is down and every connect is refused in no time, the pauses grow from 10 ms
// to 1 s, so that a client does not spin its CPU and the network on connects. Any answer
// from the server starts it over.
class RetryPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{10}, kMost{1000};

  asio::awaitable<void> afterFailure() {
    const auto pause = next();
    if (pause.count() == 0) {
      co_await yieldOnce();
      co_return;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(kAsTuple);
  }
  void success() { failures_ = 0; }

  // The pause afterFailure() takes now, counting this failure.
  std::chrono::milliseconds next() {
    ++failures_;
    if (failures_ <= 1) return std::chrono::milliseconds(0);
    const int doublings = std::min(failures_ - 2, 7);
    return std::min(kMost, kFirst * (1 << doublings));
  }

 private:
  int failures_ = 0;
};

// A set of parked timers to cancel when something happens: how a state change wakes the
// coroutines that wait for it. A waiter registers its own timer for as long as it waits.
class Wakers {
 public:
  void add(asio::steady_timer* t) { timers_.push_back(t); }
  void remove(asio::steady_timer* t) {
    std::erase(timers_, t);
  }
  void wakeAll() {
    for (asio::steady_timer* t : timers_) t->cancel();
  }

  // Registration for the lifetime of one wait, so that a coroutine destroyed while it
  // waits does not leave a dangling timer behind.
  class Registration {
   public:
    Registration(Wakers& w, asio::steady_timer* t) : w_(w), t_(t) { w_.add(t_); }
    ~Registration() { w_.remove(t_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Wakers& w_;
    asio::steady_timer* t_;
  };

 private:
  std::vector<asio::steady_timer*> timers_;
};

// A one-shot signal without a value: set once, and every waiter, present or future, sees it.
// Waits until `w` wakes its waiters (or a stray cancel comes: callers look again anyway).
inline asio::awaitable<void> waitForWake(Wakers& w) {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Wakers::Registration reg(w, &t);
  co_await t.async_wait(kAsTuple);
}

class OneShotEvent {
 public:
  bool isSet() const { return set_; }
  void set() {
    if (set_) return;
    set_ = true;
    wakers_.wakeAll();
  }
  // Lets a caller wait for this event and other things on one timer of its own.
  Wakers& wakers() { return wakers_; }

  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    Wakers::Registration reg(wakers_, &timer);
    while (!set_) co_await timer.async_wait(kAsTuple);
  }

 private:
  bool set_ = false;
  Wakers wakers_;
};

// A mutex for coroutines. lock() suspends while another coroutine holds it; unlock() hands
// it straight to the longest waiter, so a coroutine that unlocks and locks again at once
// (a pump retrying) cannot overtake one that is already waiting (close()).
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
    while (!w->granted) co_await w->timer.async_wait(kAsTuple);
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void unlock() {
    while (!waiters_.empty()) {
      std::shared_ptr<Waiter> w = waiters_.front().lock();
      waiters_.pop_front();
      if (w) {  // a waiter whose coroutine is gone is skipped
        w->granted = true;
        w->timer.cancel();
        return;  // stays locked: ownership passed on
      }
    }
    locked_ = false;
  }

  bool locked_ = false;
  std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace vx::client
