#include "internal/common/ipaddr.h"

#include <algorithm>
#include <cstring>

namespace vx {

IPAddr IPAddr::v4(const uint8_t bytes[4]) {
  IPAddr a;
  a.family_ = 4;
  std::memcpy(a.bytes_.data(), bytes, 4);
  return a;
}

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return v4(bytes);
}

IPAddr IPAddr::v6(const uint8_t bytes[16], std::string zone) {
  IPAddr a;
  a.family_ = 6;
  std::memcpy(a.bytes_.data(), bytes, 16);
  a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::masked(int bits) const {
  if (!valid()) return IPAddr();
  const int maxBits = static_cast<int>(size()) * 8;
  bits = std::clamp(bits, 0, maxBits);
  IPAddr m;
  m.family_ = family_;
  for (int i = 0; i < static_cast<int>(size()); ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    m.bytes_[static_cast<size_t>(i)] = bytes_[static_cast<size_t>(i)] & mask;
  }
  return m;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal parts of 0..255, no leading zeros, nothing else.
bool parseDotted(std::string_view s, uint8_t out[4]) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Refusing a fourth digit keeps value at 999 or less, so the sum cannot overflow before the
      // 255 check.
      if (pos - start == 3) return false;
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    const size_t len = pos - start;
    if (len == 0 || value > 255) return false;
    // A lone "0" passes; "00" and "04" do not.
    if (len > 1 && s[start] == '0') return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return pos == s.size();
}

// Groups are written from the front of ip as they are read, and the byte offset of "::" is
// remembered. Once the text ends, the bytes after that offset move to the back and the gap is
// zeroed. out is written only on success.
bool parseV6(std::string_view s, uint8_t out[16]) {
  uint8_t ip[16] = {};
  int ellipsis = -1;  // byte offset where "::" stands
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      if (off == 4) return false;  // at most four hex digits a group
      acc = acc << 4 | static_cast<unsigned>(h);
    }
    // No digit where a group must start: this rejects ":1", ":::" and the empty text.
    if (off == 0) return false;

    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail takes the last 32 bits: after six groups, or anywhere after "::".
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      // The digits read so far were taken as hex, so acc is dropped and parseDotted starts again
      // at the beginning of the group. It must use up all the remaining text.
      if (!parseDotted(s, ip + i)) return false;
      i += 4;
      s = {};
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (s.empty()) return false;  // a trailing single colon
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;  // more than eight groups

  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 move to 15 and 14, then bytes 13 down
    // to 2 are cleared. Copying from the high end matters because the two ranges can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  std::memcpy(out, ip, 16);
  return true;
}

}  // namespace

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!parseDotted(text, b)) return std::nullopt;
    return v4(b);
  }
  std::string zone;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // The first percent sign splits the text; later ones belong to the zone.
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    // Interface names never hold blanks or control characters; such a zone is a typo.
    for (char c : zone) {
      // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative where
      // char is signed.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    text = text.substr(0, pct);
  }
  uint8_t b[16];
  if (!parseV6(text, b)) return std::nullopt;
  return v6(b, std::move(zone));
}

bool IPAddr::is4In6() const {
  if (!is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  // The result carries no zone, even when the mapped address had one.
  return v4(bytes_.data() + 12);
}

bool IPAddr::inPrefix(const IPAddr& prefix, int bits) const {
  if (!valid() || family_ != prefix.family_) return false;
  const int maxBits = static_cast<int>(size()) * 8;
  if (bits < 0 || bits > maxBits) return false;
  const int whole = bits / 8;
  if (std::memcmp(bytes_.data(), prefix.bytes_.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const int rest = bits % 8;
  // Besides being a shortcut, this keeps the next lines from reading bytes_[16] when all 128 bits
  // are compared.
  if (rest == 0) return true;
  // For 17 bits, whole is 2 and rest is 1, so the mask is 0x80: a third byte of 1 matches 0, while
  // 128 does not.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (bytes_[whole] & mask) == (prefix.bytes_[whole] & mask);
}

namespace {

void appendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void appendGroup(std::string& out, unsigned v) {
  static constexpr char hex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    // Leading zeros are skipped, but the last digit is written regardless, so 0x0db8 gives "db8"
    // and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(hex[d]);
      started = true;
    }
  }
}

}  // namespace

std::string IPAddr::toString() const {
  if (!valid()) return "invalid IP";
  std::string out;
  if (is4()) {
    appendDotted(out, bytes_.data());
    return out;
  }
  if (is4In6()) {
    out = "::ffff:";
    appendDotted(out, bytes_.data() + 12);
  } else {
    unsigned groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = unsigned{bytes_[2 * g]} << 8 | bytes_[2 * g + 1];
    // The first longest run of at least two zero groups becomes "::".
    int zeroStart = -1, zeroLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[end] == 0) ++end;
      // zeroLen starts at 1, so a single zero group never qualifies, and the strict comparison
      // keeps the earlier of two equal runs.
      if (end - g > zeroLen) {
        zeroStart = g;
        zeroLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zeroStart) {
        out += "::";
        // Stops on the last group of the run, since the loop's own increment steps past it.
        g += zeroLen - 1;
        continue;
      }
      // The group right after the run gets no colon because "::" already ends in one. Without a
      // run the sum is 0, which g > 0 has already ruled out.
      if (g > 0 && g != zeroStart + zeroLen) out.push_back(':');
      appendGroup(out, groups[g]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

size_t IPAddrHash::operator()(const IPAddr& a) const {
  // FNV-1a over family, bytes and zone: the same fields that decide equality.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<uint8_t>(a.is4() ? 4 : a.is6() ? 6 : 0));
  // Only size() bytes are mixed; the unused tail of an IPv4 address is zero and tells nothing
  // apart.
  for (size_t i = 0; i < a.size(); ++i) mix(a.bytes()[i]);
  for (char c : a.zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

Result<HostPort> splitHostPort(std::string_view addr) {
  const std::string quoted = "address " + std::string(addr) + ": ";
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Error::make(quoted + "missing ']' in address");
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error::make(quoted + "missing port in address");
    }
    port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Error::make(quoted + "unexpected '[' in address");
    }
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error::make(quoted + "missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error::make(quoted + "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Error::make(quoted + "unexpected '[' in address");
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return Error::make(quoted + "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace vx
