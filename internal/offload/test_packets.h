// Packets for the offload tests: TCP and UDP over IPv4 and IPv6 with correct checksums,
// and the check that a packet's checksums hold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vx::offload::test {

struct TcpSpec {
  int version = 4;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = 0x10;  // ACK
  uint16_t id = 100;     // IPv4 identification
  uint16_t window = 500;
  size_t optionBytes = 12;  // NOP NOP timestamp
  uint32_t flowLabel = 0x12345;
};

// A TCP packet with `payload`, checksums complete.
std::vector<uint8_t> tcpPacket(const TcpSpec& s, std::span<const uint8_t> payload);
// A UDP datagram from port 5000 to 53.
std::vector<uint8_t> udpPacket(int version, std::span<const uint8_t> payload, uint16_t id = 7);
// Payload bytes 0, 1, 2, ... from `start` on.
std::vector<uint8_t> counting(size_t n, uint8_t start = 0);
// The IPv4 header checksum (when IPv4) and the TCP or UDP checksum are right.
bool checksumsHold(std::span<const uint8_t> p);
// The transport field's checksum replaced by the pseudo-header's sum: what a packet with a
// partial checksum carries.
void makePartial(std::vector<uint8_t>& p);

}  // namespace vx::offload::test
