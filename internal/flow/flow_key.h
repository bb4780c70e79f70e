// The inner flow of an IP packet, as the tunnel's queues and lanes tell flows apart: its
// addresses, its protocol and, for TCP, UDP, UDP-Lite, SCTP and DCCP, its ports (for ICMP
// and ICMPv6 echoes the identifier), hashed with a seed. Every packet of one flow gets one
// hash, and a fragment of an IPv4 datagram gets the hash of its addresses and protocol
// alone, first fragment included, so that a datagram's fragments stay together.
//
// Pure; reads nothing beyond the bytes it is given.
#pragma once

#include <cstdint>
#include <span>

namespace vx::flow {

// Packets that are not IPv4 or IPv6, or too short to name a flow, hash by their first
// bytes: they still go somewhere, together.
uint32_t FlowHash(std::span<const uint8_t> packet, uint64_t seed);

}  // namespace vx::flow
