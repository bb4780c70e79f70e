// See limits.h: one row per limit.
#include "cmd/vexlortcp-vpn-server/limits.h"

#include "cmd/vexlortcp-vpn-server/diagnostics.h"

namespace vx::server {

namespace {

struct Row {
  Limit limit;
  std::string_view name;
  std::string_view refusal;
};

// In the enum's order. The per-address text predates the others and stays as it is.
constexpr Row kRows[] = {
    {Limit::sessionsPerAddress, "sessions_per_address", "too many sessions from this address"},
    {Limit::sessionsPerPrefix, "sessions_per_prefix", "too many sessions from this network"},
    {Limit::sessions, "sessions", "too many sessions on this server"},
    {Limit::connectionsPerSession, "connections_per_session", ""},
    {Limit::unreadReplies, "unread_replies", ""},
    {Limit::unprovenPerPrefix, "unproven_per_prefix", ""},
    {Limit::unprovenDeadline, "unproven_deadline", ""},
    {Limit::slotsFull, "slots_full", ""},
    {Limit::queuedShare, "queued_share", ""},
    {Limit::queuedWithdrawn, "queued_withdrawn", ""},
    {Limit::keyUpdates, "key_updates", ""},
};

constexpr bool inOrder() {
  if (std::size(kRows) != kLimitCount) return false;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<size_t>(kRows[i].limit) != i) return false;
  }
  return true;
}
static_assert(inOrder(), "one row per limit, in the enum's order");

}  // namespace

std::string_view limitName(Limit l) { return kRows[static_cast<size_t>(l)].name; }
std::string_view limitRefusal(Limit l) { return kRows[static_cast<size_t>(l)].refusal; }

void limitHit(debugStats* debug, Limit l) {
  if (debug == nullptr) return;
  debug->limits.hits[static_cast<size_t>(l)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vx::server
