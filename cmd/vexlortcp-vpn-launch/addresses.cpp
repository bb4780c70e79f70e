#include "cmd/vexlortcp-vpn-launch/addresses.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <cstring>

#include "internal/common/address_plan.h"
#include "internal/common/ipaddr.h"

namespace vx::launch {

namespace {

bool avoided(const std::vector<std::string>& avoid, const std::string& text) {
  return std::find(avoid.begin(), avoid.end(), text) != avoid.end();
}

// The plan's network with `host` in its last `bits` bits.
std::string hostIn(const IPAddr& net, uint64_t host, int bytes) {
  uint8_t b[16];
  std::memcpy(b, net.bytes(), net.is4() ? 4 : 16);
  const int total = net.is4() ? 4 : 16;
  for (int i = 0; i < bytes; ++i) b[total - 1 - i] = static_cast<uint8_t>(host >> (8 * i));
  return (net.is4() ? IPAddr::v4(b) : IPAddr::v6(b)).toString();
}

// Hosts 0 (the network), 1 (the server) and 2 (the clients' default) are never picked,
// nor, for IPv4, the all-ones broadcast host. A few draws always suffice in practice; the
// bound only keeps a broken source from spinning.
std::string pick(const RandomBits& random, const std::vector<std::string>& avoid, const IPAddr& net,
                 int bytes, uint64_t allOnes) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t host = bytes >= 8 ? random() : random() & allOnes;
    if (host <= 2 || (net.is4() && host == allOnes)) continue;
    text = hostIn(net, host, bytes);
    if (!avoided(avoid, text)) return text;
  }
  return hostIn(net, 3, bytes);
}

}  // namespace

uint64_t systemRandomBits() {
  uint64_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(reinterpret_cast<uint8_t*>(&v) + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // A kernel without getrandom: the library's source, which reads the same pool.
      std::random_device rd;
      return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
  }
  return v;
}

std::string pickIPv4(const RandomBits& random, const std::vector<std::string>& avoid) {
  static_assert(addrplan::kIPv4Bits == 16, "two host bytes");
  return pick(random, avoid, addrplan::kNetIPv4, 2, 0xffff);
}

std::string pickIPv6(const RandomBits& random, const std::vector<std::string>& avoid) {
  static_assert(addrplan::kIPv6Bits == 64, "eight host bytes");
  return pick(random, avoid, addrplan::kNetIPv6, 8, ~uint64_t{0});
}

bool endedForAddressInUse(std::string_view line) {
  return line.size() >= kAddressInUse.size() &&
         line.substr(line.size() - kAddressInUse.size()) == kAddressInUse;
}

}  // namespace vx::launch
