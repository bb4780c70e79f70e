// The capabilities exchange of bulk mode, version 2 (docs/protocol.md): what the client asks
// for beyond version 1, and what it makes of the server's answer. Asked once, on the control
// lane, right after a long OPENED of version 2 or later and before the pumps start; a
// version 1 server is never asked, and a client that wants nothing asks nothing, so its
// bytes are version 1's.
//
// Runs on the main executor, inside vpnClient::open.
#pragma once

#include <cstdint>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/session.h"
#include "internal/common/error.h"
#include "internal/protocol/caps.h"

namespace vx::client {

// Capability bits asked for, with their parameters.
struct BulkWishes {
  uint32_t bits = 0;
  protocol::CapParams params;
};

// What the server granted: a subset of the bits asked for, and the parameters it set.
// Nothing at all from a version 1 server or when nothing was asked.
struct BulkGrant {
  uint32_t bits = 0;
  protocol::CapParams params;
  bool has(uint32_t bit) const { return (bits & bit) != 0; }
};

// What these options ask for.
BulkWishes wishesFor(const vpnClientOptions& o);

// The grant in a CAPS reply: the server's error reply as an error, "bad VPN CAPS response"
// for a malformed reply or one that grants a bit that was not asked for.
Result<BulkGrant> readGrant(const BulkWishes& asked, protocol::ByteView reply);

// The exchange on the session's control lane, its transport failures retried as OPEN's
// are. Nothing is sent when nothing is wished for.
asio::awaitable<Result<BulkGrant>> askForCaps(vpnClient& c, const BulkWishes& wishes);

}  // namespace vx::client
