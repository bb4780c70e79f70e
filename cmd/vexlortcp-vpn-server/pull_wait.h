// The wake-up machinery of waiting PULLs: a one-shot broadcast signal, the registration of
// one wait with it, and the direct answer, the small interface through which the thread
// that queues a packet answers a PULL that waits for it.
//
// Concurrency:
// - A WakeSignal is fired by whoever changes its session's download queue (any thread: the
//   TUN reader, a connection's io thread, the expiry sweep), always under that session's
//   lock; waiters add and remove themselves from their own io thread after they have
//   released that lock. The signal's own small lock `m_` guards its waiter list and its
//   fired mark; it is a leaf (nothing is taken while it is held) and is held for a few
//   steps only.
// - A waiter is woken through its own executor: firing posts a cancel of the waiter's timer
//   to that executor, so no Asio object is ever touched from a foreign thread.
// - A DirectAnswer is called by the queueing thread while the connection's own coroutine is
//   parked in its pull; its implementation (the connection) guards the socket itself.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/common/error.h"

namespace vx::server {

using Clock = std::chrono::steady_clock;

struct DirectWait;  // a waiting pull that lent its connection (session.cpp)

// What became of a DATA reply that another thread sent for a waiting PULL: the part the
// socket could not take at once, or what stopped the send.
struct AnswerSent {
  std::vector<uint8_t> unsent;
  Error sendError;
};

// A connection as another thread may use it to answer the connection's waiting PULL.
class DirectAnswer {
 public:
  virtual ~DirectAnswer() = default;
  // Sends the DATA reply {seq, offset, total, piece} to request `requestID` as far as the
  // connection takes it at once, then runs `then` with what is left before a close of the
  // connection can follow. A connection closed already sends nothing and does not run
  // `then`: it is going away with its pull, and nobody waits for the outcome. `piece` is
  // not used once `then` runs.
  virtual void answer(uint32_t requestID, uint32_t seq, int64_t offset, int64_t total,
                      std::span<const uint8_t> piece,
                      const std::function<void(AnswerSent)>& then) = 0;
};

// What a PULL needs to be answered by another thread: the connection, the request being
// answered, and how long the connection allows it (its deadline).
struct PullAnswer {
  std::shared_ptr<DirectAnswer> path;
  uint32_t requestID = 0;
  Clock::time_point until = Clock::time_point::max();
};

// A one-shot broadcast event. Firing marks it fired and posts a cancel of every registered
// timer to that timer's own executor; a waiter that comes after the firing is refused and
// looks at the queue again.
class WakeSignal {
 public:
  using Timer = asio::steady_timer;

  // False when the signal has fired already.
  bool add(const asio::any_io_executor& ex, const std::shared_ptr<Timer>& timer,
           const std::shared_ptr<DirectWait>& direct);
  void removeWaiter(const Timer* timer);

  // Takes out the first waiter that lent its connection and that `serves` picks, so that a
  // firing no longer wakes it; null when there is none. Only one: a client has one pull
  // waiting, and a client with many must not make the queueing thread (the one TUN reader of
  // every session) send one response per connection; the others are woken as usual.
  // Called with the session's lock held.
  template <class Serves>
  std::shared_ptr<DirectWait> takeDirect(Serves serves) {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].direct && serves(*waiters_[i].direct)) {
        std::shared_ptr<DirectWait> w = std::move(waiters_[i].direct);
        waiters_[i] = std::move(waiters_.back());
        waiters_.pop_back();
        return w;
      }
    }
    return nullptr;
  }

  // Called with the session's lock held; never blocks beyond the signal's own short lock.
  void fire();

 private:
  struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<DirectWait> direct;  // null unless the pull lent its connection
  };
  std::mutex m_;
  bool fired_ = false;
  std::vector<Waiter> waiters_;
};

// Registration of one wait with one signal, undone on every way out (also when the
// coroutine is destroyed while it waits), so an idle session's signal does not pile up
// the timers of polls that timed out.
class WaitRegistration {
 public:
  WaitRegistration(std::shared_ptr<WakeSignal> signal, const asio::any_io_executor& ex,
                   const std::shared_ptr<WakeSignal::Timer>& timer,
                   const std::shared_ptr<DirectWait>& direct)
      : signal_(std::move(signal)), timer_(timer.get()) {
    added_ = signal_->add(ex, timer, direct);
  }
  ~WaitRegistration() { release(); }
  // Undone early; a waiter that an enqueue took out already is simply not found.
  void release() {
    if (added_) signal_->removeWaiter(timer_);
    added_ = false;
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  bool added() const { return added_; }

 private:
  std::shared_ptr<WakeSignal> signal_;
  const WakeSignal::Timer* timer_;
  bool added_ = false;
};

}  // namespace vx::server
