#include "cmd/vexlortcp-vpn-server/proxy_header.h"

#include <algorithm>
#include <cstring>

#include "internal/common/quote.h"

namespace vx::server {

namespace {

using State = ProxyScan::State;

constexpr std::string_view kV1Signature = "PROXY ";
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// True when the first min(n, size of sig) bytes equal the signature's.
bool beginsLike(std::span<const uint8_t> b, const uint8_t* sig, size_t sigLen) {
  const size_t n = std::min(b.size(), sigLen);
  return std::memcmp(b.data(), sig, n) == 0;
}
bool beginsLikeV1(std::span<const uint8_t> b) {
  return beginsLike(b, reinterpret_cast<const uint8_t*>(kV1Signature.data()), kV1Signature.size());
}
bool beginsLikeV2(std::span<const uint8_t> b) {
  return beginsLike(b, kV2Signature, sizeof kV2Signature);
}

ProxyScan needMore() { return ProxyScan{.state = State::kNeedMore}; }
ProxyScan invalid(std::string why) {
  return ProxyScan{.state = State::kInvalid, .error = "PROXY header: " + std::move(why)};
}
ProxyScan complete(ProxyHeader h) { return ProxyScan{.state = State::kComplete, .header = h}; }

// A port in decimal: 1 to 5 digits, at most 65535.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The fields of a text line, split at single blanks; an empty field (two blanks in a row,
// a blank at either end) is kept, so that the caller refuses it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) return out;
    start = sp + 1;
  }
}

ProxyScan scanV1(std::span<const uint8_t> b) {
  // The line ends at the first CR LF; every byte before it is printable text.
  const size_t n = std::min(b.size(), kProxyV1MaxBytes);
  size_t end = std::string_view::npos;  // the CR's position
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c == '\r') {
      if (i + 1 >= kProxyV1MaxBytes) return invalid("longer than 107 bytes");
      if (i + 1 == b.size()) return needMore();
      if (b[i + 1] != '\n') return invalid("CR without LF");
      end = i;
      break;
    }
    if (c < 0x20 || c > 0x7E) return invalid("control byte in the text form");
  }
  if (end == std::string_view::npos) {
    if (b.size() >= kProxyV1MaxBytes) return invalid("longer than 107 bytes");
    return needMore();
  }
  const std::string_view line(reinterpret_cast<const char*>(b.data()), end);
  ProxyHeader h;
  h.version = 1;
  h.length = end + 2;
  const std::vector<std::string_view> f = fields(line);
  // "PROXY UNKNOWN" may be followed by anything: the receiver ignores it.
  if (f.size() >= 2 && f[1] == "UNKNOWN") {
    h.local = true;
    return complete(h);
  }
  if (f.size() < 2 || (f[1] != "TCP4" && f[1] != "TCP6")) return invalid("unknown protocol");
  if (f.size() != 6) return invalid("wrong number of fields");
  const bool v4 = f[1] == "TCP4";
  std::optional<IPAddr> src = IPAddr::parse(f[2]);
  std::optional<IPAddr> dst = IPAddr::parse(f[3]);
  auto fits = [v4](const std::optional<IPAddr>& a) {
    return a && (v4 ? a->is4() : a->is6() && a->zone().empty());
  };
  if (!fits(src) || !fits(dst)) return invalid("bad address");
  std::optional<uint16_t> sport = parsePort(f[4]);
  std::optional<uint16_t> dport = parsePort(f[5]);
  if (!sport || !dport) return invalid("bad port");
  h.source = src->unmap();
  h.sourcePort = *sport;
  h.destination = dst->unmap();
  h.destinationPort = *dport;
  return complete(h);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

ProxyScan scanV2(std::span<const uint8_t> b) {
  if (b.size() < kProxyV2FixedBytes) {
    // The fixed part's fields are checked as soon as they are there.
    if (b.size() > 12 && (b[12] >> 4) != 2) return invalid("version is not 2");
    return needMore();
  }
  const uint8_t version = b[12] >> 4;
  const uint8_t command = b[12] & 0x0F;
  const uint8_t family = b[13] >> 4;
  const uint8_t transport = b[13] & 0x0F;
  const size_t len = be16(&b[14]);
  if (version != 2) return invalid("version is not 2");
  if (command > 1) return invalid("unknown command");
  if (family > 3) return invalid("unknown address family");
  if (transport > 2) return invalid("unknown transport");
  if (len > kProxyV2MaxBody) return invalid("longer than the 4096 bytes allowed");
  if (b.size() < kProxyV2FixedBytes + len) return needMore();

  ProxyHeader h;
  h.version = 2;
  h.length = kProxyV2FixedBytes + len;
  const uint8_t* body = b.data() + kProxyV2FixedBytes;
  // LOCAL: the balancer's own connection (a health check); a family or transport left
  // unspecified, or a Unix socket: no IP client to name.
  if (command == 0 || family == 0 || transport == 0 || family == 3) {
    if (command == 1 && family == 3 && len < 216) return invalid("too short for its addresses");
    h.local = true;
    return complete(h);
  }
  if (transport != 1) return invalid("not a stream transport");
  if (family == 1) {
    if (len < 12) return invalid("too short for its addresses");
    h.source = IPAddr::v4(body);
    h.destination = IPAddr::v4(body + 4);
    h.sourcePort = be16(body + 8);
    h.destinationPort = be16(body + 10);
  } else {
    if (len < 36) return invalid("too short for its addresses");
    h.source = IPAddr::v6(body).unmap();
    h.destination = IPAddr::v6(body + 16).unmap();
    h.sourcePort = be16(body + 32);
    h.destinationPort = be16(body + 34);
  }
  return complete(h);
}

}  // namespace

ProxyScan scanProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return needMore();
  if (beginsLikeV1(bytes)) {
    if (bytes.size() < kV1Signature.size()) return needMore();
    return scanV1(bytes);
  }
  if (beginsLikeV2(bytes)) {
    if (bytes.size() < sizeof kV2Signature) return needMore();
    return scanV2(bytes);
  }
  return ProxyScan{.state = State::kNotProxy};
}

ProxySignature proxySignature(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return ProxySignature::kUnknown;
  if (beginsLikeV1(bytes)) {
    return bytes.size() >= kV1Signature.size() ? ProxySignature::kYes : ProxySignature::kUnknown;
  }
  if (beginsLikeV2(bytes)) {
    return bytes.size() >= sizeof kV2Signature ? ProxySignature::kYes : ProxySignature::kUnknown;
  }
  return ProxySignature::kNo;
}

std::optional<ProxySources::Network> parseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<IPAddr> a = IPAddr::parse(text.substr(0, slash));
  if (!a || !a->zone().empty()) return std::nullopt;
  const IPAddr addr = a->unmap();
  const int maxBits = addr.is4() ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    const std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3 || (b.size() > 1 && b[0] == '0')) return std::nullopt;
    bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    // A mapped address keeps the width it was written with: ::ffff:10.0.0.0/104 is 10/8.
    if (a->is4In6()) bits -= 96;
    if (bits < 0 || bits > maxBits) return std::nullopt;
  }
  return ProxySources::Network{addr, bits};
}

Result<ProxySources> ProxySources::parse(const std::vector<std::string>& texts) {
  ProxySources s;
  for (const std::string& t : texts) {
    size_t i = 0;
    while (i < t.size()) {
      const size_t end = t.find_first_of(", \t", i);
      const std::string_view item =
          std::string_view(t).substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (!item.empty()) {
        std::optional<Network> n = parseNetwork(item);
        if (!n) return Error::make("not a network: " + quote(item));
        s.networks_.push_back(*n);
      }
      if (end == std::string::npos) break;
      i = end + 1;
    }
  }
  return s;
}

bool ProxySources::contains(const IPAddr& addr) const {
  const IPAddr a = addr.unmap();
  return std::any_of(networks_.begin(), networks_.end(),
                     [&a](const Network& n) { return a.inPrefix(n.prefix, n.bits); });
}

}  // namespace vx::server
