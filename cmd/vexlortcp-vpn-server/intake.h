// Packet inspection, the egress policy and the intake of completed uploads.
#pragma once

#include <cstdint>
#include <span>

#include "internal/common/error.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

class vpnManager;
class vpnSession;

struct PacketAddrs {
  IPAddr src;
  IPAddr dst;
};

// The version, source and destination of a raw IPv4/IPv6 packet, or one of the refusals
// "empty IP packet", "short IPv4 packet", "invalid IPv4 total length", "short IPv6 packet",
// "invalid IPv6 payload length", "unsupported IP version".
Result<PacketAddrs> packetAddresses(std::span<const uint8_t> packet);

// The egress policy: may a client send to this destination?
bool destinationAllowed(const IPAddr& dst, bool allowPrivate);

// The intake of one completely reassembled upload; the caller holds the session's upMu.
Error acceptClientPacket(vpnManager& manager, vpnSession& session, std::span<const uint8_t> packet);

}  // namespace vx::server
