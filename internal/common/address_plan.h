// The VPN's address plan: the server's own addresses inside the tunnel, the two subnets the
// clients take their addresses from, and the client's default addresses. Written once here
// for the server's registry, its host setup and banner, the client and the launcher.
#pragma once

#include <string>

#include "internal/common/ipaddr.h"

namespace vx::addrplan {

inline constexpr int kIPv4Bits = 16;
inline constexpr int kIPv6Bits = 64;

inline constexpr const char* kServerIPv4Text = "10.123.0.1";
inline constexpr const char* kServerIPv6Text = "fd7a:5665:786c:6f72::1";
inline constexpr const char* kNetIPv4Text = "10.123.0.0";
inline constexpr const char* kNetIPv6Text = "fd7a:5665:786c:6f72::";
inline constexpr const char* kClientIPv4Text = "10.123.0.2";
inline constexpr const char* kClientIPv6Text = "fd7a:5665:786c:6f72::2";

// "10.123.0.1/16": the server's address with the length of its subnet, as the host setup
// gives it to the interface.
inline std::string serverIPv4Cidr() { return kServerIPv4Text + ("/" + std::to_string(kIPv4Bits)); }
inline std::string serverIPv6Cidr() { return kServerIPv6Text + ("/" + std::to_string(kIPv6Bits)); }
// "10.123.0.0/16": the clients' subnet, as the firewall rules name it.
inline std::string netIPv4Cidr() { return kNetIPv4Text + ("/" + std::to_string(kIPv4Bits)); }
inline std::string netIPv6Cidr() { return kNetIPv6Text + ("/" + std::to_string(kIPv6Bits)); }

inline const IPAddr kServerIPv4 = *IPAddr::parse(kServerIPv4Text);
inline const IPAddr kServerIPv6 = *IPAddr::parse(kServerIPv6Text);
inline const IPAddr kNetIPv4 = *IPAddr::parse(kNetIPv4Text);
inline const IPAddr kNetIPv6 = *IPAddr::parse(kNetIPv6Text);

}  // namespace vx::addrplan
