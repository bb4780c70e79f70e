// IP address values and their text. The input is parsed as address text and compared with
// the C library's inet_pton (which reads the same dotted-decimal and IPv6 forms); every
// address that parses must print in the canonical form, which parses back to the same
// value. The first bytes of the input, taken as raw IPv4 and IPv6 addresses, must print in
// that form too, and prefix tests must agree with the bits.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/common/ipaddr.h"

using namespace vx;

namespace {

std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool isMapped(const uint8_t* b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(b, kPrefix, 12) == 0;
}

// The canonical text: lower-case groups without leading zeros, the first longest run of at
// least two zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
std::string canonical6(const uint8_t* b, const std::string& zone) {
  std::string s;
  if (isMapped(b)) {
    s = "::ffff:" + dotted(b + 12);
  } else {
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = unsigned(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen) best = i, bestLen = j - i;
      i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        s += "::";
        i += bestLen - 1;
        continue;
      }
      if (!s.empty() && s.back() != ':') s.push_back(':');
      std::string h;
      unsigned v = g[i];
      do {
        h.insert(h.begin(), kHex[v & 15]);
        v >>= 4;
      } while (v != 0);
      s += h;
    }
  }
  if (!zone.empty()) s += "%" + zone;
  return s;
}

void checkPrints(const IPAddr& a) {
  const std::string text = a.toString();
  const std::string want = a.is4() ? dotted(a.bytes()) : canonical6(a.bytes(), a.zone());
  FUZZ_CHECK_MSG(text == want, text + " != " + want);
  const std::optional<IPAddr> back = IPAddr::parse(text);
  FUZZ_CHECK_MSG(back && *back == a, text);
  FUZZ_CHECK(back->toString() == text);
}

void checkFamily(const IPAddr& a) {
  FUZZ_CHECK(a.valid() && a.is4() != a.is6());
  FUZZ_CHECK(a.size() == (a.is4() ? 4u : 16u));
  const bool mapped = a.is6() && isMapped(a.bytes());
  FUZZ_CHECK(a.is4In6() == mapped);
  const IPAddr u = a.unmap();
  if (mapped) {
    FUZZ_CHECK(u.is4() && std::memcmp(u.bytes(), a.bytes() + 12, 4) == 0);
    FUZZ_CHECK(!(u == a));  // the families differ
  } else {
    FUZZ_CHECK(u == a);
  }
}

// An address is inside its own prefixes of every length; flipping bit k leaves it inside
// the prefixes of at most k bits only.
void checkPrefixes(const IPAddr& a, size_t flipSeed) {
  const int bits = int(a.size() * 8);
  FUZZ_CHECK(!a.inPrefix(a, -1) && !a.inPrefix(a, bits + 1));
  const int k = int(flipSeed % size_t(bits));
  uint8_t b[16];
  std::memcpy(b, a.bytes(), a.size());
  b[k / 8] ^= uint8_t(0x80 >> (k % 8));
  const IPAddr flipped = a.is4() ? IPAddr::v4(b) : IPAddr::v6(b);
  for (int n = 0; n <= bits; ++n) {
    FUZZ_CHECK(a.inPrefix(a, n));
    FUZZ_CHECK_MSG(flipped.inPrefix(a, n) == (n <= k), std::to_string(n) + " " + std::to_string(k));
  }
  const IPAddr other = a.is4() ? IPAddr::v6(b) : IPAddr::v4(b);
  FUZZ_CHECK(!other.inPrefix(a, 0));  // never across families
}

bool plainZone(std::string_view z) {
  if (z.empty()) return false;
  for (char c : z) {
    if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7F) return false;
  }
  return true;
}

void checkText(std::string_view text) {
  const std::optional<IPAddr> a = IPAddr::parse(text);
  if (a) {
    checkFamily(*a);
    checkPrints(*a);
  }
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!a);
    return;
  }
  const size_t pct = text.find('%');
  const std::string addr(text.substr(0, pct));
  uint8_t b[16];
  if (pct == std::string_view::npos && addr.find(':') == std::string::npos) {
    const bool libc = inet_pton(AF_INET, addr.c_str(), b) == 1;
    FUZZ_CHECK_MSG(libc == (a && a->is4()), std::string(text));
    if (libc) FUZZ_CHECK(std::memcmp(a->bytes(), b, 4) == 0);
    return;
  }
  const bool libc = inet_pton(AF_INET6, addr.c_str(), b) == 1;
  if (pct == std::string_view::npos) {
    FUZZ_CHECK_MSG(libc == (a && a->is6()), std::string(text));
  } else {
    const std::string_view zone = text.substr(pct + 1);
    if (a) {
      FUZZ_CHECK_MSG(libc && a->is6() && a->zone() == zone && !zone.empty(), std::string(text));
      for (char c : zone) FUZZ_CHECK(uint8_t(c) > 0x20 && uint8_t(c) != 0x7F);
    } else {
      FUZZ_CHECK_MSG(!(libc && plainZone(zone)), std::string(text));
    }
  }
  if (a && libc) FUZZ_CHECK(std::memcmp(a->bytes(), b, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 17) {
    const IPAddr v4 = IPAddr::v4(data), v6 = IPAddr::v6(data + 1);
    for (const IPAddr& a : {v4, v6}) {
      checkFamily(a);
      checkPrints(a);
      checkPrefixes(a, data[0] | size_t(data[16]) << 8);
    }
    FUZZ_CHECK(IPAddr::v6(data + 1, "eth0").toString() == canonical6(data + 1, "eth0"));
  }
  return 0;
}
