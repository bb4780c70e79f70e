// See limits.h: one row per limit.
#include "cmd/vexlortcp-vpn-server/limits.h"


namespace vx::server {

namespace {

struct Row {
  Limit limit;
  std::string_view name;
  std::string_view flag;
  std::string_view refusal;
};

// In the enum's order. The per-address text predates the others and stays as it is.
constexpr Row kRows[] = {
    {Limit::sessionsPerAddress, "sessions_per_address", "max-sessions-per-address",
     "too many sessions from this address"},
    {Limit::sessionsPerPrefix, "sessions_per_prefix", "max-sessions-per-prefix",
     "too many sessions from this network"},
    {Limit::sessions, "sessions", "max-sessions",
     "too many sessions on this server"},
    {Limit::connectionsPerSession, "connections_per_session", "max-connections-per-session",
     ""},
    {Limit::unreadReplies, "unread_replies", "max-unread-reply-bytes",
     ""},
    {Limit::unprovenPerPrefix, "unproven_per_prefix", "max-unproven-per-prefix",
     ""},
    {Limit::unprovenDeadline, "unproven_deadline", "unproven-deadline",
     ""},
    {Limit::slotsFull, "slots_full", "max-connections",
     ""},
    {Limit::queuedShare, "queued_share", "vpn-buffered-bytes",
     ""},
    {Limit::queuedWithdrawn, "queued_withdrawn", "vpn-buffered-bytes",
     ""},
    {Limit::keyUpdates, "key_updates", "tls-key-updates",
     ""},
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
std::string_view limitFlag(Limit l) { return kRows[static_cast<size_t>(l)].flag; }
std::string_view limitRefusal(Limit l) { return kRows[static_cast<size_t>(l)].refusal; }

}  // namespace vx::server
