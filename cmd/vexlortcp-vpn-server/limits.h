// Every limit the server holds a party to, in one enum: each is hit in one place, through
// limitHit (diagnostics.h), which counts it in the diagnostics record. The limits that
// refuse a request with an error reply have their text here, the one place that names it.
//
// Concurrency: the table is fixed; the counters are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vx::server {

enum class Limit : uint8_t {
  // OPEN of a new session (manager.cpp): the sessions one client address holds (an IPv6
  // address counted by its /64), its network's (/24, /48), and the server's.
  sessionsPerAddress,
  sessionsPerPrefix,
  sessions,
  // A connection naming a session that already has its most connections (session_conns.h):
  // the session's oldest connection gives way.
  connectionsPerSession,
  // Batch replies that a session's peer has not yet taken (conn.cpp): no new one until some
  // is taken.
  unreadReplies,
  // Connections that have made no valid request yet (conn_slots.h): per source prefix, the
  // short deadline when slots run short, and the eviction when all are taken.
  unprovenPerPrefix,
  unprovenDeadline,
  slotsFull,
  // The server-wide budget of queued return packets (session.h): a packet refused as over
  // the session's share, or one withdrawn from a session over its share to make room.
  queuedShare,
  queuedWithdrawn,
  // TLS key updates faster than allowed (internal/tls): the connection is closed.
  keyUpdates,
};
inline constexpr size_t kLimitCount = static_cast<size_t>(Limit::keyUpdates) + 1;

// The limit's name as the metrics and log lines show it ("sessions_per_address").
std::string_view limitName(Limit l);
// The flag that sets the limit, as the operator's "limit hit" lines name it.
std::string_view limitFlag(Limit l);
// The error reply's text for a limit that refuses a request with one; empty for the others.
std::string_view limitRefusal(Limit l);

// How often each limit was hit.
struct LimitCounters {
  std::array<std::atomic<uint64_t>, kLimitCount> hits{};
  uint64_t of(Limit l) const { return hits[static_cast<size_t>(l)].load(std::memory_order_relaxed); }
};

}  // namespace vx::server
