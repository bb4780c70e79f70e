// Traffic through the real client's fake TUN: the client program is started on the client
// end of a TunSocketPair (--tun-fd), the test writes packets into the other end and reads
// back what the client writes, checking that each packet comes back exactly once, in order,
// byte for byte, and that nothing else comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tun_socket_pair.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {

// Where startClient points the client and what it tells the server.
struct ClientArgs {
  std::string host = "127.0.0.1";
  std::string token = std::string(kTestToken);  // empty: no --token (the test gives its own)
};

// The client program on `tun`'s client end (--tun-fd, kept open in it) against host:port
// with the test token and then `extra`; once it runs, the test's copy of that end is closed.
// Null when it could not be started.
std::unique_ptr<Subprocess> startClient(uint16_t port, TunSocketPair& tun,
                                        std::vector<std::string> extra = {},
                                        const ClientArgs& args = {});

// A plausible packet of `size` bytes (20 to 65535) from the client host's VPN address
// (10.123.0.<host>, fd7a:5665:786c:6f72::<host>) to a documentation address (192.0.2.x,
// 2001:db8::x): IPv6 when v6 is set and size is at least 40, else IPv4. The body is filled
// from (host, index), so packets of different sessions and different indices differ.
Bytes tunPacket(size_t size, uint32_t index, bool v6, uint8_t host = 2);

struct Traffic {
  size_t sent = 0;
  size_t received = 0;  // packets that came back in their place
  // Empty when every packet came back exactly once in order and nothing else arrived;
  // otherwise the first thing that went wrong (a loss, a duplicate, a foreign or changed
  // packet, a time-out).
  std::string problem;
};

// Writes the packets into the fake TUN, keeping at most `window` in flight, and reads back
// what the client writes until every packet has returned or `limit` has passed; then
// listens `quiet` longer for anything extra. Stops at the first problem. With `refused`,
// the packets marked there are ones the server refuses: sent, never expected back.
Traffic exchange(int peer, const std::vector<Bytes>& packets, std::chrono::milliseconds limit,
                 size_t window = 32,
                 std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                 const std::vector<bool>* refused = nullptr);

}  // namespace vx::testing
