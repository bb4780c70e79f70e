#include "internal/flow/flow_key.h"

#include <algorithm>

namespace vx::flow {

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

uint64_t absorb(uint64_t h, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t w = 0;
    const size_t n = std::min<size_t>(8, bytes.size() - i);
    for (size_t j = 0; j < n; ++j) w |= uint64_t(bytes[i + j]) << (8 * j);
    h = mix(h ^ w ^ (uint64_t(n) << 56));
  }
  return h;
}

bool hasPorts(uint8_t proto) {
  return proto == 6 || proto == 17 || proto == 136 || proto == 132 || proto == 33;
}

// The part of a transport header that names the flow: the ports, or an echo's identifier.
std::span<const uint8_t> transportKey(std::span<const uint8_t> l4, uint8_t proto, bool v6) {
  if (hasPorts(proto)) return l4.first(std::min<size_t>(4, l4.size()));
  const bool echo = (!v6 && proto == 1 && l4.size() >= 6 && (l4[0] == 8 || l4[0] == 0)) ||
                    (v6 && proto == 58 && l4.size() >= 6 && (l4[0] == 128 || l4[0] == 129));
  if (echo) return l4.subspan(4, 2);
  return {};
}

}  // namespace

uint32_t FlowHash(std::span<const uint8_t> p, uint64_t seed) {
  uint64_t h = mix(seed ^ 0x9e3779b97f4a7c15ull);
  const uint8_t version = p.empty() ? 0 : p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    const uint8_t proto = p[9];
    h = absorb(h, p.subspan(12, 8));  // source and destination
    h = mix(h ^ proto);
    const bool fragment = (p[6] & 0x3F) != 0 || p[7] != 0;  // more fragments, or an offset
    if (!fragment && ihl >= 20 && p.size() > ihl) {
      h = absorb(h, transportKey(p.subspan(ihl), proto, false));
    }
    return uint32_t(h ^ (h >> 32));
  }
  if (version == 6 && p.size() >= 40) {
    const uint8_t proto = p[6];
    h = absorb(h, p.subspan(8, 32));
    h = mix(h ^ proto ^ 0x100);
    h = absorb(h, transportKey(p.subspan(40), proto, true));
    return uint32_t(h ^ (h >> 32));
  }
  h = absorb(h, p.first(std::min<size_t>(p.size(), 20)));
  return uint32_t(h ^ (h >> 32));
}

}  // namespace vx::flow
