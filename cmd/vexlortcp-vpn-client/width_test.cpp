// The client's traffic counters past 2^32: a phone moves 4 GiB in a few hours, and on a
// 32-bit ABI a counter or a printf conversion of the platform's long would wrap there.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "cmd/vexlortcp-vpn-client/supervisor.h"

namespace vx::client {
namespace {

using namespace testutil;

TEST(Width, TrafficCountersPastThirtyTwoBitsInTheStatsLine) {
  asio::io_context io;
  TunSocketPair tun;
  auto ex = io.get_executor();
  vpnClientOptions o;
  o.serverAddr = "127.0.0.1:9";
  o.token = "t";
  auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
  ASSERT_TRUE(made.ok());
  vpnClient& c = **made;
  constexpr uint64_t k2p32 = uint64_t{1} << 32;
  // Counted the way the pumps count: one add per packet, here across the 2^32 boundary.
  c.upBytes = k2p32 - 1000;
  c.upBytes += 1500;
  c.downBytes = 5000000000ull;
  c.upPackets = k2p32 + 1;
  c.downPackets = 0xFFFFFFFFull;
  c.downPackets += 1;
  c.refused = k2p32 + 2;
  EXPECT_EQ(statsLine(c),
            "STATS up_packets=4294967297 down_packets=4294967296 up_bytes=4294967796 "
            "down_bytes=5000000000 upload_chunk=65535 download_chunk=65535 pollers=1 "
            "refused=4294967298");
}

}  // namespace
}  // namespace vx::client
