// The wake-up machinery of waiting PULLs: the waiters of one session by the sequence number
// each waits for, and the direct answer, the small interface through which the thread
// that queues a packet answers a PULL that waits for it.
//
// Concurrency:
// - PullWaiters belong to their session and are guarded by its lock: a pull registers in
//   the same pass under that lock in which it found nothing to serve, so a packet queued
//   after that pass always finds it. Whoever queues a packet or closes the session (any
//   thread: the TUN reader, a connection's io thread, the expiry sweep) takes the waiters
//   to wake under the lock and wakes them after releasing it.
// - A waiter is woken through its own executor: waking posts a cancel of the waiter's timer
//   to that executor, so no Asio object is ever touched from a foreign thread.
// - A DirectAnswer is called by the queueing thread while the connection's own coroutine is
//   parked in its pull; its implementation (the connection) guards the socket itself.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>


namespace vx::server {

using Clock = std::chrono::steady_clock;

struct DirectWait;  // a waiting pull that lent its connection (session.cpp)

// A connection as another thread may use it to answer the connection's waiting PULL.
class DirectAnswer {
 public:
  virtual ~DirectAnswer() = default;
  // Sends the DATA reply {seq, offset, total, piece} to request `requestID` as far as the
  // connection takes it at once. What became of the send (the rest still to write, or what
  // stopped it, a closed connection included) stays with the connection, for its own task
  // to finish once the pull has ended: the pull hands back only that it was answered.
  // `piece` is not used once it returns.
  virtual void answer(uint32_t requestID, uint32_t seq, int64_t offset, int64_t total,
                      std::span<const uint8_t> piece) = 0;
};

// What a PULL needs to be answered by another thread: the connection, the request being
// answered, and how long the connection allows it (its deadline).
struct PullAnswer {
  std::shared_ptr<DirectAnswer> path;
  uint32_t requestID = 0;
  Clock::time_point until = Clock::time_point::max();
};

// The PULLs waiting on one session, each for one download sequence number. A queued
// packet wakes only those that wait for its number (no other can be served by it); a close
// wakes them all. At most kMaxWaiting wait at once: a client needs one or two, and every
// waiter costs whoever wakes it; a PULL beyond that waits out its poll wait unregistered and
// then looks once more, so it gets the reply it would have got then.
//
// Not locked by itself: every call is made under the owning session's lock. Waking happens
// in two steps: take() or takeAll() move the wake-ups out under the lock, wake() posts them
// after the lock has been released.
class PullWaiters {
 public:
  using Timer = asio::steady_timer;
  static constexpr size_t kMaxWaiting = 64;

  struct Waiter {
    uint32_t seq = 0;
    // Waits for whatever packet comes next, whatever its number (a lanes session's pulls,
    // which number packets as they hand them out); `seq` is then not looked at.
    bool any = false;
    asio::any_io_executor ex;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<DirectWait> direct;  // null unless the pull lent its connection
  };
  using Woken = std::vector<Waiter>;

  // False when kMaxWaiting are waiting already.
  bool add(Waiter w);
  // Undone on every way out of a wait; a waiter taken out already is simply not found.
  void remove(const Timer* timer);
  size_t size() const { return waiters_.size(); }

  // Takes out the first waiter for `seq` that lent its connection and that `serves` picks,
  // so that waking no longer reaches it; null when there is none. Only one: a client has
  // one pull waiting, and a client with many must not make the queueing thread (the one TUN
  // reader of every session) send one response per connection.
  template <class Serves>
  std::shared_ptr<DirectWait> takeDirect(uint32_t seq, Serves serves) {
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].seq == seq && waiters_[i].direct && serves(*waiters_[i].direct)) {
        std::shared_ptr<DirectWait> w = std::move(waiters_[i].direct);
        waiters_[i] = std::move(waiters_.back());
        waiters_.pop_back();
        return w;
      }
    }
    return nullptr;
  }

  // The waiters for `seq`, or all of them, taken out to be woken.
  void take(uint32_t seq, Woken& out);
  // Up to `most` of the waiters for any packet, taken out to be woken: a packet serves one
  // pull, and one woken in vain registers again.
  void takeAny(Woken& out, size_t most);
  void takeAll(Woken& out);
  // Posts a cancel of each taken waiter's timer to its own executor. Called without the
  // session's lock.
  static void wake(Woken& woken);

 private:
  std::vector<Waiter> waiters_;
};

}  // namespace vx::server
