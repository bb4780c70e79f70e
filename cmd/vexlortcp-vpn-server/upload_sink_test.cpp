// The intake of completed uploads: the refusals in their order, and the two sinks (the TUN
// writer and the echo).
#include "cmd/vexlortcp-vpn-server/upload_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

struct Intake : ::testing::Test {
  // A manager whose sessions upload into the sink made here.
  std::unique_ptr<vpnManager> make(std::shared_ptr<TunDevice> tun, bool mockEcho,
                                   bool allowPrivate, int64_t maxPackets = 8) {
    sink = mockEcho ? newEchoSink(allowPrivate) : newTunWriter(std::move(tun), allowPrivate);
    return vpnManager::newVPNManager(
        io, {.sink = sink,
             .maxChunk = 65535,
             .maxPackets = maxPackets,
             .pollWait = 100ms,
             .timeout = 300s,
             .debug = &stats});
  }
  std::shared_ptr<vpnSession> open(vpnManager& m) {
    auto s = m.addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
  // The intake, as the session calls it once a packet is complete.
  Error acceptClientPacket(vpnSession& s, std::span<const uint8_t> packet) {
    return sink->accept(Uploader{s.ipv4, s.ipv6, s}, packet);
  }
  asio::io_context io;
  debugStats stats;
  std::shared_ptr<UploadSink> sink;
};

TEST_F(Intake, RefusalsInOrder) {
  FakeTunDevice* fake = nullptr;
  auto tun = std::make_shared<FakeTunDevice>(false);
  fake = tun.get();
  auto m = make(tun, false, false);
  auto s = open(*m);
  const IPAddr me4 = ip("10.123.0.2"), me6 = ip("fd7a:5665:786c:6f72::2");
  const IPAddr out4 = ip("198.18.0.2"), out6 = ip("2001:db8::2");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"malformed", ipv4Packet(me4, out4, 40, 60), "invalid IPv4 total length"},
      {"foreign IPv4 source", ipv4Packet(ip("10.123.0.3"), out4, 60),
       "source 10.123.0.3 does not match session address"},
      {"IPv6 source that maps the session's IPv4", ipv6Packet(ip("::ffff:10.123.0.2"), out6, 60),
       "source ::ffff:10.123.0.2 does not match session address"},
      {"foreign source and blocked destination: the source is named",
       ipv4Packet(ip("10.9.9.9"), ip("10.123.0.1"), 60),
       "source 10.9.9.9 does not match session address"},
      {"blocked IPv4 destination", ipv4Packet(me4, ip("10.123.0.1"), 60),
       "destination 10.123.0.1 is blocked; use --allow-private to permit it"},
      {"blocked IPv6 destination", ipv6Packet(me6, ip("fd7a:5665:786c:6f72::1"), 60),
       "destination fd7a:5665:786c:6f72::1 is blocked; use --allow-private to permit it"},
      {"mapped loopback destination", ipv6Packet(me6, ip("::ffff:127.0.0.1"), 60),
       "destination ::ffff:127.0.0.1 is blocked; use --allow-private to permit it"},
      {"allowed IPv4", ipv4Packet(me4, out4, 60), ""},
      {"allowed IPv6", ipv6Packet(me6, out6, 60), ""},
  };
  int written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = acceptClientPacket(*s, c.packet);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) ++written;
    EXPECT_EQ(fake->writes, written);  // refusals never reach the device
  }
}

TEST_F(Intake, AllowPrivateLetsVPNDestinationsThrough) {
  auto tun = std::make_shared<FakeTunDevice>(false);
  auto m = make(tun, false, true);
  auto s = open(*m);
  EXPECT_FALSE(acceptClientPacket(*s, ipv4Packet(ip("10.123.0.2"), ip("10.123.0.1"), 60)));
  EXPECT_EQ(tun->writes, 1);
  Error multicast = acceptClientPacket(*s, ipv4Packet(ip("10.123.0.2"), ip("224.0.0.251"), 60));
  EXPECT_EQ(multicast.message(),
            "destination 224.0.0.251 is blocked; use --allow-private to permit it");
}

TEST_F(Intake, MockEchoQueuesInTheSameSession) {
  auto m = make(nullptr, true, false, /*maxPackets=*/1);
  auto s = open(*m);
  auto other = m->addOrGet(sidOf(2), ip("10.123.0.3"), ip("fd7a:5665:786c:6f72::3"), 1280);
  ASSERT_TRUE(other.ok());
  auto pkt = ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 80);
  EXPECT_FALSE(acceptClientPacket(*s, pkt));
  // Queue full: the echo is lost, the upload still succeeds.
  EXPECT_FALSE(acceptClientPacket(*s, pkt));
  EXPECT_EQ(stats.dropped.load(), 1u);

  auto got = runFor(io, s->pull(protocol::kNoAck, 0, 0, 1000, 0ms));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->piece, pkt);
  auto none = runFor(io, (*other)->pull(protocol::kNoAck, 0, 0, 1000, 0ms));
  ASSERT_TRUE(none && none->ok());
  EXPECT_TRUE((*none)->empty);
}

TEST_F(Intake, NoDeviceOutsideMockEcho) {
  auto m = make(nullptr, false, false);
  auto s = open(*m);
  EXPECT_EQ(acceptClientPacket(*s, ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 60))
                .message(),
            "VPN TUN is unavailable");
}

TEST_F(Intake, WholePacketInOneWriteToTheDevice) {
  TunSocketPair pair;
  auto tun = newFdTunDevice(pair.handOver(), "faketun");
  auto m = make(tun, false, false);
  auto s = open(*m);
  // 100 bytes whose header claims 60: all 100 go to the device, as one datagram.
  auto pkt = ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 100, 60);
  ASSERT_FALSE(acceptClientPacket(*s, pkt));
  std::vector<uint8_t> got(70000);
  ssize_t n = ::recv(pair.peer, got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 100);
  got.resize(100);
  EXPECT_EQ(got, pkt);
  EXPECT_LT(::recv(pair.peer, got.data(), got.size(), MSG_DONTWAIT), 0);  // nothing more

  tun->close();
  EXPECT_EQ(acceptClientPacket(*s, pkt).message(), "write faketun: file already closed");
}

TEST_F(Intake, ShortWriteIsAnError) {
  auto m = make(std::make_shared<FakeTunDevice>(true), false, false);
  auto s = open(*m);
  EXPECT_EQ(acceptClientPacket(*s, ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 60))
                .message(),
            "short write");
}

}  // namespace
}  // namespace vx::server
