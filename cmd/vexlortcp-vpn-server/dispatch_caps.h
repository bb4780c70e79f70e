// The capabilities exchange of a version 2 bulk session (docs/protocol.md): the CAPS
// request's handler, and the table of the capabilities this server can grant, one row each.
// A new capability is a bit (internal/protocol/caps.h), its settings in CapsSettings and its
// fields in SessionCaps (session_caps.h) and a row here; the rooms that run it read the session's record.
//
// Like the other handlers: no state of its own, no connection. The session keeps what its
// first CAPS settled (vpnSession::settleCaps), so a retried CAPS gets the same answer.
#pragma once

#include <cstdint>
#include <span>

#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/session_caps.h"
#include "internal/protocol/caps.h"

namespace vx::server {

struct Capability {
  uint32_t bit = 0;
  const char* name = "";
  // Other bits that must be granted for this one to be (0: none). Rows are decided in
  // table order, so a row needs only rows above it.
  uint32_t needs = 0;
  // Decides the grant from what the client asked (its parameters) and the server's
  // settings, and sets the session's fields of it. False: declined (the server has it off,
  // or the parameters do not suit).
  bool (*grant)(const protocol::CapParams& asked, const CapsSettings& server,
                SessionCaps& session) = nullptr;
  // The reply's parameters of a granted capability, from the session's record alone, so
  // that a retry is answered with the same bytes. Null: it has none.
  void (*describe)(const SessionCaps& session, protocol::CapParams& reply) = nullptr;
};

// Every capability this server knows.
std::span<const Capability> serverCapabilities();

// The grant of a CAPS asking for `asked` with `params`: each row's bit when asked for, its
// needs granted and its grant agreeing. Bits no row knows are never granted.
SessionCaps decideCaps(std::span<const Capability> rows, uint32_t asked,
                       const protocol::CapParams& params, const CapsSettings& server);
// The reply payload for a session's settled record.
protocol::Bytes capsReply(std::span<const Capability> rows, const SessionCaps& settled);

// CAPS: the non-VPN error reply to a session that never asked for bulk mode (as a base or a
// version 1 server answers it), "unknown VPN session", the parser's text, or CAPS GRANTED.
Reply answerCaps(const Request& r);

}  // namespace vx::server
