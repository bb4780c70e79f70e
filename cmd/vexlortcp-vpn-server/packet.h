// Packet inspection and the egress policy: pure functions of their arguments, safe on any
// thread, no state and no lock. The lowest room of the engine: it includes no other.
#pragma once

#include <cstdint>
#include <span>

#include "internal/common/error.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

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

}  // namespace vx::server
