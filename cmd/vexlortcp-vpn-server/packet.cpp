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

IPAddr v6LoopbackAddr() {
  uint8_t one[16] = {};
  one[15] = 1;
  return IPAddr::v6(one);
}

// The prefixes, made once: every completed upload asks about them.
struct Prefixes {
  IPAddr v4Multicast = v4Prefix(224, 0);
  IPAddr v6Multicast = v6Prefix(0xff, 0x00);
  IPAddr v4Loopback = v4Prefix(127, 0);
  IPAddr v6Loopback = v6LoopbackAddr();
  IPAddr v4LinkLocal = v4Prefix(169, 254);
  IPAddr v6LinkLocal = v6Prefix(0xfe, 0x80);
  IPAddr v4Private10 = v4Prefix(10, 0);
  IPAddr v4Private172 = v4Prefix(172, 16);
  IPAddr v4Private192 = v4Prefix(192, 168);
  IPAddr v6UniqueLocal = v6Prefix(0xfc, 0x00);
};

const Prefixes& prefixes() {
  static const Prefixes p;
  return p;
}

bool isMulticast(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(prefixes().v4Multicast, 4);
  return a.inPrefix(prefixes().v6Multicast, 8);
}

bool isLoopback(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(prefixes().v4Loopback, 8);
  return a.inPrefix(prefixes().v6Loopback, 128);
}

bool isLinkLocalUnicast(const IPAddr& a) {
  if (a.is4()) return a.inPrefix(prefixes().v4LinkLocal, 16);
  return a.inPrefix(prefixes().v6LinkLocal, 10);
}

bool isPrivate(const IPAddr& a) {
  if (a.is4()) {
    return a.inPrefix(prefixes().v4Private10, 8) || a.inPrefix(prefixes().v4Private172, 12) ||
           a.inPrefix(prefixes().v4Private192, 16);
  }
  return a.inPrefix(prefixes().v6UniqueLocal, 7);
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
