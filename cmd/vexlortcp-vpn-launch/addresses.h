// The client's VPN addresses when none were given: random ones inside the address plan, so
// that clients started alike do not collide, and another when the server says the address
// is in use. Nothing of it reaches the wire: the client is given them as if by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::launch {

// 64 random bits for each call.
using RandomBits = std::function<uint64_t()>;
// The system's random source (getrandom).
uint64_t systemRandomBits();

// A random host of 10.123.0.0/16 or of fd7a:5665:786c:6f72::/64, in its canonical text:
// never the network's own address, the IPv4 broadcast address, the server's (.1, ::1), the
// clients' default (.2, ::2, which clients given no address use), nor one in `avoid`.
std::string pickIPv4(const RandomBits& random, const std::vector<std::string>& avoid = {});
std::string pickIPv6(const RandomBits& random, const std::vector<std::string>& avoid = {});

// The client's line when the server holds one of the session's addresses for another
// session: the end after which a picked address is worth changing.
inline constexpr std::string_view kAddressInUse = "client VPN address already in use";
bool endedForAddressInUse(std::string_view clientErrorLine);

// At most this many addresses are tried in a row before the end counts as any other.
inline constexpr int kAddressTries = 5;

}  // namespace vx::launch
