// A deadline for the I/O of one socket: the server's connection service re-arms it after
// every response, the client's transaction lane sets it for one transaction and clears it.
//
// Threading: every member call and the timer's handler run on the socket's executor (the
// single-threaded io_context of the connection on the server, of the lane in the client),
// so the state is not locked.
//
// When the deadline passes, the socket's pending operations are cancelled (they complete
// with asio::error::operation_aborted) and expired() turns true; the caller reports
// vx::timeoutError() instead of the aborted error (timeoutIfExpired() does that).
//
// A reader loops over several socket reads, and the timer may fire between two of them,
// when nothing is pending; the read started next must not then wait forever. So after
// the deadline passed the socket is cancelled again a few times, at growing intervals
// for about a second, unless expiresAfter() or clear() is called first. After that the
// timer goes idle (an io_context with nothing else to do may return): a caller that
// starts an operation later, after waiting on something else, checks expired() first.
//
// Usage:
//   Deadline dl(socket);
//   dl.expiresAfter(30s);
//   auto frame = co_await reader.readRequest(socket);   // a FrameReader
//   if (!frame) return dl.timeoutIfExpired(frame.error());
//
// The socket must outlive the Deadline. Destroying the Deadline cancels its timer; a timer
// handler still queued then finds the shared state marked as orphaned and does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio.hpp>

#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::protocol {

template <class Socket>
class Deadline {
 public:
  explicit Deadline(Socket& s) : st_(std::make_shared<State>(s)) {}
  ~Deadline() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // deadline = now + d; d <= 0 expires at once. When the timer is already armed for an
  // earlier time it stays as it is and re-arms itself when it fires, so re-arming after
  // every response costs no cancel.
  void expiresAfter(vx::Duration d) {
    State& s = *st_;
    s.expired = false;
    s.recancel = kFirstRecancel;
    s.deadline = after(d);
    if (s.deadline == TimePoint::max()) return;
    if (!s.waiting || s.deadline < s.armed) arm(st_, s.deadline);
  }

  // No deadline. A pending timer wait is left to run out (its handler then does nothing),
  // so the next expiresAfter() usually needs no new wait; until then it counts as work of
  // the io_context. Destroying the Deadline cancels it.
  void clear() {
    st_->deadline = TimePoint::max();
    st_->expired = false;
  }

  bool expired() const { return st_->expired; }
  // The time set by the last expiresAfter(); the clock's maximum when there is none.
  std::chrono::steady_clock::time_point expiresAt() const { return st_->deadline; }

  // The time-out error when the deadline passed, else e unchanged.
  Error timeoutIfExpired(Error e) const {
    if (e && expired()) return timeoutError();
    return e;
  }

 private:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                           typename Socket::executor_type>;

  // Repeated cancels after expiry: 1, 2, 4 ... 512 ms later, about a second in all.
  static constexpr Clock::duration kFirstRecancel = std::chrono::milliseconds(1);
  static constexpr Clock::duration kLastRecancel = std::chrono::milliseconds(512);

  struct State {
    explicit State(Socket& s) : socket(&s), timer(s.get_executor()) {}
    Socket* socket;  // null once the Deadline is gone
    Timer timer;
    TimePoint deadline = TimePoint::max();  // max: none
    TimePoint armed = TimePoint::max();     // expiry of the pending wait, if waiting
    bool waiting = false;
    bool expired = false;
    uint64_t generation = 0;  // tells a superseded wait's handler from the current one
    Clock::duration recancel = kFirstRecancel;
  };

  static TimePoint after(vx::Duration d) {
    const TimePoint now = Clock::now();
    if (d <= vx::Duration::zero()) return now;
    const auto dd = std::chrono::duration_cast<Clock::duration>(d);
    if (dd >= TimePoint::max() - now) return TimePoint::max();
    return now + dd;
  }

  static void arm(const std::shared_ptr<State>& st, TimePoint at) {
    State& s = *st;
    s.armed = at;
    s.waiting = true;
    const uint64_t gen = ++s.generation;
    s.timer.expires_at(at);  // cancels a superseded wait; its handler sees an old generation
    s.timer.async_wait([st, gen](const std::error_code&) { onTimer(st, gen); });
  }

  static void onTimer(const std::shared_ptr<State>& st, uint64_t gen) {
    State& s = *st;
    if (gen != s.generation) return;
    s.waiting = false;
    if (s.socket == nullptr || s.deadline == TimePoint::max()) return;
    const TimePoint now = Clock::now();
    if (now < s.deadline) {  // pushed back since this wait was armed
      arm(st, s.deadline);
      return;
    }
    s.expired = true;
    std::error_code ignored;
    s.socket->cancel(ignored);
    if (s.recancel > kLastRecancel) return;
    const Clock::duration next = s.recancel;
    s.recancel *= 2;
    arm(st, now + next);
  }

  std::shared_ptr<State> st_;
};

}  // namespace vx::protocol
