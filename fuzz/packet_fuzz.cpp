// The server's packet inspection: packetAddresses on raw bytes, and the egress policy on the
// destination it finds. The verdict and the addresses are predicted from fixed header
// positions; the policy is checked against the address classes it is built from, with and
// without --allow-private.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>

#include "cmd/vexlortcp-vpn-server/packet.h"
#include "fuzz/fuzz_check.h"
#include "internal/common/ipaddr.h"

using namespace vx;
using vx::fuzz::hex;
using vx::fuzz::sameBytes;
using vx::server::destinationAllowed;
using vx::server::packetAddresses;

namespace {

// Reads two bytes in network order, so {0x05, 0xDC} gives 1500. It has no length check, so callers
// test the packet size first.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// First `bits` bits of a equal those of prefix.
bool inNet(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
  // The list must hold a byte for every octet that bits reaches into, two for 12 bits, since p is
  // read without a bound.
  const uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // A last partial octet keeps only its high bits. For 172.16/12 the second round has 4 bits
    // left and mask 0xF0, so 172.31 matches (0x1F gives 0x10) and 172.32 does not (0x20).
    const uint8_t mask = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

struct Classes {
  bool multicast, loopback, linkLocal, privateNet;
};

Classes classesV4(const uint8_t* a) {
  return {inNet(a, {224}, 4), inNet(a, {127}, 8), inNet(a, {169, 254}, 16),
          inNet(a, {10}, 8) || inNet(a, {172, 16}, 12) || inNet(a, {192, 168}, 16)};
}

bool mapped(const uint8_t* a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, 12) == 0;
}

Classes classesV6(const uint8_t* a) {
  if (mapped(a)) return classesV4(a + 12);  // classed by the IPv4 address inside
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return {a[0] == 0xFF, std::memcmp(a, kLoopback, 16) == 0, inNet(a, {0xFE, 0x80}, 10),
          inNet(a, {0xFC}, 7)};
}

bool allZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// The order of the tests is the rule: unspecified and multicast destinations are refused before
// allowPrivate is looked at, so the flag lifts only the loopback, link-local and private classes.
bool expectAllowed(const IPAddr& dst, bool allowPrivate) {
  const uint8_t* a = dst.bytes();
  if (allZero(a, dst.size())) return false;  // exactly 0.0.0.0 or ::
  const Classes c = dst.is4() ? classesV4(a) : classesV6(a);
  if (c.multicast) return false;
  if (allowPrivate) return true;
  return !(c.loopback || c.linkLocal || c.privateNet);
}

void checkPolicy(const IPAddr& dst) {
  for (bool allowPrivate : {false, true}) {
    FUZZ_CHECK_MSG(destinationAllowed(dst, allowPrivate) == expectAllowed(dst, allowPrivate),
                   dst.toString() + (allowPrivate ? " with" : " without") + " allow-private");
  }
}

// The exact text is compared, so a packet refused for a different reason than the predicted one
// also fails.
void checkRefused(const Result<server::PacketAddrs>& r, const char* want) {
  FUZZ_CHECK_MSG(!r && r.error().message() == want,
                 (r ? std::string("accepted") : r.error().message()) + ", want " + want);
}

void fuzzPacket(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> p(data, size);
  Result<server::PacketAddrs> r = packetAddresses(p);
  // This has to come before the switch, which reads data[0].
  if (size == 0) return checkRefused(r, "empty IP packet");
  switch (data[0] >> 4) {
    case 4:
      if (size < 20) return checkRefused(r, "short IPv4 packet");
      // The stated length may be smaller than the buffer: 24 bytes stating 20 pass, while 20 bytes
      // stating 21 are refused.
      if (be16(data + 2) < 20 || be16(data + 2) > size) {
        return checkRefused(r, "invalid IPv4 total length");
      }
      FUZZ_CHECK_MSG(r.ok(), r.error().message());
      FUZZ_CHECK(r->src == IPAddr::v4(data + 12) && r->dst == IPAddr::v4(data + 16));
      break;
    case 6:
      if (size < 40) return checkRefused(r, "short IPv6 packet");
      // The IPv6 field leaves out the 40-byte header, so it is added here. A payload length of 0
      // is valid in a 40-byte packet.
      if (40 + size_t(be16(data + 4)) > size) {
        return checkRefused(r, "invalid IPv6 payload length");
      }
      FUZZ_CHECK_MSG(r.ok(), r.error().message());
      FUZZ_CHECK(r->src == IPAddr::v6(data + 8) && r->dst == IPAddr::v6(data + 24));
      break;
    default:
      return checkRefused(r, "unsupported IP version");
  }
  // Only the two accepting cases get here, since each refusal has returned, so r holds a value.
  checkPolicy(r->dst);
  checkPolicy(r->src);  // any address may turn up as a destination
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzPacket(data, size);
  return 0;
}
