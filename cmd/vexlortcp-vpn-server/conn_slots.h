// Connection slots: a counting semaphore that the accept loop only ever tries, never waits
// on, so a full server keeps shedding connections; plus the one way a newcomer may still
// get in when every slot is taken: the slot of a connection that has carried no valid VPN
// request for a long time.
//
// Which connection gives way. A connection is "proven" once it has made a request that
// only a real client can make: an OPEN with the right token, or a request that named a
// live session. Every other connection (one that sent nothing, only broken frames, or only
// requests answered with an error reply) has done no VPN work since it was accepted, so
// its idle time is its age. A proven connection never gives way. When the server is full,
// the newcomer takes the slot of the oldest connection that has not sent a byte yet,
// whatever its age (an attacker who reconnects faster than any age would keep such slots
// young, and a real client sends its request at once); failing that, the slot of the
// oldest unproven connection at least `evictAfter` old, so that a connection that has
// begun to speak gets to make its first request. With neither the newcomer is refused.
// evictAfter <= 0 turns both off.
//
// Under pressure (once `pressureShare` of the slots are taken) two more rules hold at
// every admission: unproven connections older than `pressureDeadline` give way (at rest
// they keep the base protocol's 30 s), and a source prefix (/32 IPv4, /64 IPv6 by default)
// holds at most `unprovenPerPrefix` unproven connections: a newcomer from a prefix at its
// cap takes the place of that prefix's oldest, so one party cannot hold the slots from one
// address, and a real client that shares the address still gets in.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "internal/common/duration.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

struct debugStats;

// How connections give way to newcomers; the defaults are the server's.
struct SlotPolicy {
  // When every slot is taken: the oldest connection that has sent nothing gives way, or the
  // oldest unproven one at least this old (zero or less: none ever does).
  Duration evictAfter = std::chrono::seconds(10);
  // Under pressure: unproven connections per source prefix (0: any number), and the
  // prefix lengths that group sources.
  int64_t unprovenPerPrefix = 64;
  int prefixBits4 = 32;
  int prefixBits6 = 64;
  // Pressure begins once this share of the slots is taken (above 1: never); unproven
  // connections older than pressureDeadline then give way (zero or less: not).
  double pressureShare = 0.8;
  Duration pressureDeadline = std::chrono::seconds(5);
  debugStats* debug = nullptr;  // counts the limits hit (limits.h)
};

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
    IPAddr prefix;  // the source prefix, once enrolled
    // The connection's socket, open for as long as the entry is enrolled (the connection
    // leaves before it closes it); -1: not known.
    int fd = -1;
    bool proven = false;   // under the slots' mutex
    bool silent = false;   // under the slots' mutex: enrolled, and nothing received yet
    bool evicted = false;  // under the slots' mutex: the permit went to a newcomer
    bool enrolled = false; // under the slots' mutex
    std::list<Entry*>::iterator at;
    std::list<Entry*>::iterator prefixAt;
    std::list<Entry*>::iterator silentAt;
  };

  // Only the eviction of the oldest when full, when it is at least evictAfter old;
  // evictAfter <= 0: no connection ever gives way.
  explicit ConnSlots(int64_t permits, Duration evictAfter = Duration::zero());
  ConnSlots(int64_t permits, const SlotPolicy& policy)
      : permits_(permits), free_(permits), policy_(policy) {}
  ConnSlots(const ConnSlots&) = delete;
  ConnSlots& operator=(const ConnSlots&) = delete;

  // A free permit, without waiting.
  bool tryTake();
  // A permit for a newcomer from `peer` (invalid: of no prefix), by the rules above; every
  // eviction is posted to the victim's executor. False when the newcomer is refused.
  bool admit(Clock::time_point now = Clock::now(), const IPAddr& peer = IPAddr());
  // Gives back a permit that was taken with tryTake or admit and never enrolled.
  void release();
  int64_t available() const;

  // A connection holding a permit makes itself known; until it is proven it may give way.
  void enroll(Entry& e, Clock::time_point now = Clock::now(), const IPAddr& peer = IPAddr());
  // The connection's first byte has arrived.
  void spoke(Entry& e);
  // The connection carried a valid VPN request: it never gives way from now on.
  void proven(Entry& e);
  // On the connection's way out: its permit is given back, unless it went to a newcomer.
  void leave(Entry& e);

  // The prefix a source is grouped under.
  IPAddr prefixOf(const IPAddr& peer) const;

 private:
  using Evictions = std::vector<std::pair<asio::any_io_executor, std::function<void()>>>;
  // Takes an unproven entry out and marks it evicted; its eviction is run after the lock.
  void evictLocked(Entry* e, Evictions& out);
  void dropLocked(Entry& e);

  mutable std::mutex mu_;
  const int64_t permits_;
  int64_t free_;
  const SlotPolicy policy_;
  std::list<Entry*> unproven_;  // oldest first
  std::list<Entry*> silent_;    // the unproven that have sent nothing, oldest first
  // The unproven entries of each prefix, oldest first; a prefix with none has no list.
  std::unordered_map<IPAddr, std::list<Entry*>, IPAddrHash> byPrefix_;
};

}  // namespace vx::server
