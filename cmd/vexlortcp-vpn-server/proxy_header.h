// The PROXY header that a TCP load balancer puts before a client's first byte to say whom
// it relays (the text form, version 1, and the binary form, version 2), and the list of
// sources allowed to send one. Pure functions on bytes and plain values, without sockets:
// conn_proxy.cpp reads the header off a connection with these, and the fuzz target and the
// unit tests drive exactly the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

// The longest text header, its line feed included (the format's own bound).
inline constexpr size_t kProxyV1MaxBytes = 107;
// The binary header: a fixed 16-byte part, then addresses and extensions. The format allows
// 65,535 bytes of the latter; a balancer sends a few dozen. More than this is refused, so a
// connection waiting for its header never holds more.
inline constexpr size_t kProxyV2FixedBytes = 16;
inline constexpr size_t kProxyV2MaxBody = 4096;

struct ProxyHeader {
  int version = 0;  // 1 or 2
  // True when the header names no client (v1 UNKNOWN, v2 LOCAL, or an address family that
  // is not IP): the connection's own endpoints stand, as the format requires.
  bool local = false;
  IPAddr source;  // the client; an IPv4-mapped IPv6 address as IPv4
  uint16_t sourcePort = 0;
  IPAddr destination;  // the address the client connected to, on the balancer
  uint16_t destinationPort = 0;
  size_t length = 0;  // bytes of the header on the stream
};

// What the bytes at the start of a connection are, so far.
struct ProxyScan {
  enum class State {
    kNotProxy,  // they cannot begin a header (a request frame, a TLS record, junk)
    kNeedMore,  // a beginning of a header: every byte given belongs to it
    kComplete,  // `header` is whole; its length may be less than the bytes given
    kInvalid,   // a header that breaks the format; `error` says how
  };
  State state = State::kNotProxy;
  ProxyHeader header;
  std::string error;
};

// Scans the first bytes of a connection. The result depends only on the bytes, not on how
// they arrived; kNeedMore is exact (a header, if one comes, is longer than `bytes`), so a
// reader may take all the bytes it was given without reading past the header.
ProxyScan scanProxyHeader(std::span<const uint8_t> bytes);

// Whether the bytes begin like a header's signature: no when they cannot, yes once a whole
// signature is there ("PROXY " or the 12 bytes of version 2), unknown for a shorter
// beginning of one.
enum class ProxySignature { kNo, kYes, kUnknown };
ProxySignature proxySignature(std::span<const uint8_t> bytes);

// The sources allowed to send a header: networks written "ADDR/BITS", or an address alone
// for that address only. An IPv4 peer of a dual-stack socket is matched as IPv4.
class ProxySources {
 public:
  struct Network {
    IPAddr prefix;
    int bits = 0;
  };
  // Every item of every text: items separated by commas or blanks, so the flag may be
  // repeated or take a list. The error names the first item that is not a network.
  static Result<ProxySources> parse(const std::vector<std::string>& texts);

  bool contains(const IPAddr& addr) const;
  bool empty() const { return networks_.empty(); }
  const std::vector<Network>& networks() const { return networks_; }

 private:
  std::vector<Network> networks_;
};

// "ADDR/BITS" or "ADDR": the network, or nullopt when the text is not one.
std::optional<ProxySources::Network> parseNetwork(std::string_view text);

}  // namespace vx::server
