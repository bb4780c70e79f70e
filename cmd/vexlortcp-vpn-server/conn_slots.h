// Connection slots: a counting semaphore that the accept loop only ever tries, never waits
// on, so a full server keeps shedding connections; plus the one way a newcomer may still
// get in when every slot is taken: the slot of a connection that has carried no valid VPN
// request for a long time.
//
// Which connection gives way. A connection is "proven" once it has made a request that
// only a real client can make: an OPEN with the right token, or a request that named a
// live session. Every other connection (one that sent nothing, only broken frames, or only
// requests answered with an error reply) has done no VPN work since it was accepted, so
// its idle time is its age. When the server is full, the newcomer takes the slot of the
// oldest connection that is not proven, provided it is at least `evictAfter` old; a proven
// connection never gives way, and young ones are spared so that a real client's fresh
// connection always gets to make its first request. With no such connection the newcomer
// is refused as before.
//
// Concurrency: one mutex guards the permits and the list of unproven connections, taken
// for a few pointer operations by the accept loop (admit), by a connection on its way in
// and out (enroll, leave) and once when it is proven. The eviction itself (closing the
// victim's socket) is posted to the victim's own executor and runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "internal/common/duration.h"

namespace vx::server {

class ConnSlots {
 public:
  using Clock = std::chrono::steady_clock;
  // One enrolled connection. `evict` runs on `ex` when the connection loses its slot; it
  // must end the connection (close its socket), and do nothing when the connection has
  // ended by itself in the meantime.
  struct Entry {
    asio::any_io_executor ex;
    std::function<void()> evict;
    Clock::time_point since;
    bool proven = false;   // under the slots' mutex
    bool evicted = false;  // under the slots' mutex: the permit went to a newcomer
    bool enrolled = false; // under the slots' mutex
    std::list<Entry*>::iterator at;
  };

  // evictAfter <= 0: no connection ever gives way.
  explicit ConnSlots(int64_t permits, Duration evictAfter = Duration::zero())
      : free_(permits), evictAfter_(evictAfter) {}
  ConnSlots(const ConnSlots&) = delete;
  ConnSlots& operator=(const ConnSlots&) = delete;

  // A free permit, without waiting.
  bool tryTake();
  // A permit for a newcomer: a free one, or the one of the oldest unproven connection at
  // least evictAfter old, whose eviction is posted to its executor. False when neither.
  bool admit(Clock::time_point now = Clock::now());
  // Gives back a permit that was taken with tryTake or admit and never enrolled.
  void release();
  int64_t available() const;

  // A connection holding a permit makes itself known; until it is proven it may give way.
  void enroll(Entry& e, Clock::time_point now = Clock::now());
  // The connection carried a valid VPN request: it never gives way from now on.
  void proven(Entry& e);
  // On the connection's way out: its permit is given back, unless it went to a newcomer.
  void leave(Entry& e);

 private:
  mutable std::mutex mu_;
  int64_t free_;
  const Duration evictAfter_;
  std::list<Entry*> unproven_;  // oldest first
};

}  // namespace vx::server
