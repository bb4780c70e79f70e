// Who holds the metrics endpoint's connection places. A scraper opens a connection and
// sends its request line at once; a connection that has not sent one is the cheapest
// thing an attacker can hold, so it is the one that gives way:
//
// - at most `perSource` places per source (an IPv4 address, an IPv6 /64): a newcomer from a
//   source that holds them all takes the place of that source's oldest connection that has
//   not sent its request line, and is refused when there is none;
// - at most `total` places in all: a newcomer takes the place of the oldest connection
//   anywhere that has not sent its request line, and is refused when there is none.
//
// A connection that has sent its request line keeps its place until it ends (its own
// deadline bounds that). So idle connections, however many and from however many
// sources, cannot keep a scraper out: it is admitted, and then it is not their turn.
// Whether a request line "has been sent" is known for sure only on the connection's own
// thread, so an evicted connection looks once more there: one whose line has come in the
// meantime takes a place back as a newcomer that has asked (reclaim), which is the turn
// of the next idle one to give way.
//
// Concurrency: one mutex guards the list, taken by the accept loop (admit), by a
// connection once its request line is in (asked), when it is evicted (reclaim) and on its
// way out (leave). An eviction is posted to the evicted connection's own executor and runs
// there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include <asio.hpp>

namespace vx::server {

// A connection's source as the caps count it: IPv4 (also IPv4-mapped IPv6) by address,
// IPv6 by its /64, which one host usually has whole.
using MetricsSource = std::array<uint8_t, 16>;
MetricsSource metricsSourceOf(const asio::ip::address& a);

class MetricsConns {
 public:
  // One connection. `evict` runs on `ex` when the connection loses its place; unless a
  // reclaim keeps it, it must end the connection (close its socket), and it does nothing
  // when the connection has ended meanwhile.
  struct Entry {
    asio::any_io_executor ex;
    std::function<void()> evict;
    MetricsSource source{};
    bool asked = false;   // under the mutex: its request line is in
    bool listed = false;  // under the mutex: holds a place
    std::list<Entry*>::iterator at;
  };

  // total, perSource <= 0: no such cap.
  MetricsConns(int64_t total, int64_t perSource) : total_(total), perSource_(perSource) {}
  MetricsConns(const MetricsConns&) = delete;
  MetricsConns& operator=(const MetricsConns&) = delete;

  // A place for the newcomer `e` (its ex, evict and source set), taking one from an older
  // connection where the caps say so; false when refused. An admitted entry must leave().
  bool admit(Entry& e) { return place(e, false); }
  // The connection has sent its request line: it keeps its place from now on.
  void asked(Entry& e);
  // For an evicted connection, on its own executor: a place again, as for a newcomer,
  // provided it has asked by now; false when it has not or no place is to be had. Then
  // its `evict` must end it.
  bool reclaim(Entry& e) { return place(e, true); }
  // On the connection's way out (also after an eviction: then it does nothing).
  void leave(Entry& e);
  // Connections holding a place now.
  size_t size() const;

 private:
  bool place(Entry& e, bool onlyAsked);
  // The oldest listed entry that has not asked, of `source` only when it is given.
  Entry* oldestUnasked(const MetricsSource* source) const;

  mutable std::mutex mu_;
  const int64_t total_;
  const int64_t perSource_;
  std::list<Entry*> listed_;  // oldest first
};

}  // namespace vx::server
