// Pure functions: see packet.h.
#include "cmd/vexlortcp-vpn-server/packet.h"

namespace vx::server {

namespace {

bool isZero(const IPAddr& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.bytes()[i] != 0) return false;
  }
  return true;
}

IPAddr v4Prefix(uint8_t a, uint8_t b) { return IPAddr::v4(a, b, 0, 0); }

IPAddr v6Prefix(uint8_t first, uint8_t second) {
  uint8_t bytes[16] = {first, second};
  return IPAddr::v6(bytes);
}

bool isMulticast(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(v4Prefix(224, 0), 4);
  return a.inPrefix(v6Prefix(0xff, 0x00), 8);
}

bool isLoopback(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(v4Prefix(127, 0), 8);
  uint8_t one[16] = {};
  one[15] = 1;
  return a.inPrefix(IPAddr::v6(one), 128);
}

bool isLinkLocalUnicast(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(v4Prefix(169, 254), 16);
  return a.inPrefix(v6Prefix(0xfe, 0x80), 10);
}

bool isPrivate(const IPAddr& a) {
  if (a.is4()) {
    return a.inPrefix(v4Prefix(10, 0), 8) || a.inPrefix(v4Prefix(172, 16), 12) ||
           a.inPrefix(v4Prefix(192, 168), 16);
  }
  return a.inPrefix(v6Prefix(0xfc, 0x00), 7);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Result<PacketAddrs> packetAddresses(std::span<const uint8_t> packet) {
  if (packet.empty()) return Error::make("empty IP packet");
  const uint8_t* p = packet.data();
  const size_t n = packet.size();
  switch (p[0] >> 4) {
    case 4: {
      if (n < 20) return Error::make("short IPv4 packet");
      const size_t totalLength = be16(p + 2);
      if (totalLength < 20 || totalLength > n) return Error::make("invalid IPv4 total length");
      return PacketAddrs{IPAddr::v4(p + 12), IPAddr::v4(p + 16)};
    }
    case 6: {
      if (n < 40) return Error::make("short IPv6 packet");
      if (40 + size_t{be16(p + 4)} > n) return Error::make("invalid IPv6 payload length");
      return PacketAddrs{IPAddr::v6(p + 8), IPAddr::v6(p + 24)};
    }
    default:
      return Error::make("unsupported IP version");
  }
}

bool destinationAllowed(const IPAddr& dst, bool allowPrivate) {
  if (!dst.valid()) return false;
  // The unspecified address is refused as the two exact values: ::ffff:0.0.0.0 is not one
  // of them.
  if (isZero(dst)) return false;
  // The classes look through an IPv4-mapped IPv6 address at the IPv4 address inside, so
  // ::ffff:127.0.0.1 cannot slip past the IPv4 rules.
  const IPAddr c = dst.unmap();
  if (isMulticast(c)) return false;
  if (allowPrivate) return true;
  if (isLoopback(c) || isLinkLocalUnicast(c) || isPrivate(c)) return false;
  return true;
}

}  // namespace vx::server
