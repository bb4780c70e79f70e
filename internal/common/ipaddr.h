// IP address values. Two families: IPv4 (4 bytes) and IPv6 (16 bytes, optional zone that is
// never sent on the wire). An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is of the IPv6 family;
// two addresses are equal only when family, bytes and zone are equal.
//
// Text form: dotted decimal for IPv4; for IPv6 eight groups of lower-case hex without leading
// zeros, the longest run of two or more zero groups (the first of equally long runs) as "::",
// an IPv4-mapped address as ::ffff:a.b.c.d, and a zone as "%" and its name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace vx {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (absent) address
  static IPAddr v4(const uint8_t bytes[4]);
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr v6(const uint8_t bytes[16], std::string zone = {});

  // Parses "a.b.c.d" (exactly four parts of 0..255, no leading zeros) or an IPv6 text
  // (groups of 1 to 4 hex digits in any case, at most one "::", an IPv4 tail in the last 32
  // bits), the latter optionally with "%zone": a non-empty zone without blanks or control
  // characters. No brackets, no port, no white space. Returns nullopt when the text is not
  // an address.
  static std::optional<IPAddr> parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // IPv6 of the form ::ffff:a.b.c.d
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; the address itself otherwise.
  IPAddr unmap() const;

  // 4 bytes for IPv4, 16 for IPv6 (zone not included); empty for the invalid address.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return is4() ? 4 : is6() ? 16 : 0; }
  const std::string& zone() const { return zone_; }

  // True when the first `bits` bits equal those of `prefix` (same family required; zones
  // play no part). False when bits is negative or more than the family has.
  bool inPrefix(const IPAddr& prefix, int bits) const;
  // The address with every bit after the first `bits` cleared and no zone: the network it
  // lies in, as a key. `bits` is clamped to 0..the family's bits; the invalid address stays
  // invalid.
  IPAddr masked(int bits) const;

  std::string toString() const;  // "invalid IP" for the invalid address

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  friend bool operator<(const IPAddr& a, const IPAddr& b) {
    if (a.family_ != b.family_) return a.family_ < b.family_;
    if (a.bytes_ != b.bytes_) return a.bytes_ < b.bytes_;
    return a.zone_ < b.zone_;
  }

 private:
  int family_ = 0;                 // 0 invalid, 4 or 6
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4
  std::string zone_;
};

struct IPAddrHash {
  size_t operator()(const IPAddr& a) const;
};

// "host:port", with the host in brackets when it holds a colon: the form both programs use
// for their listen and server addresses. The host is not checked otherwise.
std::string joinHostPort(std::string_view host, std::string_view port);

// "host:port" or "[host]:port" into its two parts; errors for anything else, a host that
// was already bracketed and got a second pair included.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace vx
