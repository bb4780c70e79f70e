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
// A scraper's request line follows its connect by microseconds, but an attacker who
// reconnects as fast as it is evicted can take a place in that time. So `evict` need not
// end a very young connection at once (the listener gives it until it is a few
// milliseconds old): one whose request line comes in by then takes a place back as a
// newcomer that has asked (asked), and the next idle one gives way instead.
//
// Concurrency: one mutex guards the list, taken by the accept loop (admit), by a
// connection once its request line is in (asked) and on its way out (leave). An eviction
// is posted to the evicted connection's own executor and runs there.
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
  // One connection. `evict` runs on `ex` when the connection loses its place; it must end
  // the connection (close its socket) unless asked() gives it a place again, and do
  // nothing when the connection has ended meanwhile.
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
  bool admit(Entry& e);
  // The connection has sent its request line: it keeps its place from now on. One that
  // was evicted meanwhile gets a place again, as a newcomer that has asked would; false
  // when there is none to be had, and then it must end.
  bool asked(Entry& e);
  // On the connection's way out (also after an eviction: then it does nothing).
  void leave(Entry& e);
  // Connections holding a place now.
  size_t size() const;

 private:
  // The oldest listed entry that has not asked, of `source` only when it is given.
  Entry* oldestUnasked(const MetricsSource* source) const;

  mutable std::mutex mu_;
  const int64_t total_;
  const int64_t perSource_;
  std::list<Entry*> listed_;  // oldest first
};

}  // namespace vx::server
