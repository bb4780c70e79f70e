// The TUN reader against a socketpair standing in for the device: routing by destination,
// and how the reader ends.
#include "cmd/vexlortcp-vpn-server/tun_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using protocol::kNoAck;

struct TunReaderTest : ::testing::Test {
  void SetUp() override {
    tun = newFdTunDevice(pair.handOver(), "faketun");
    mgr = vpnManager::newVPNManager(io, {.sink = newTunWriter(tun, false),
                                         .maxChunk = 65535,
                                         .maxPackets = 16,
                                         .pollWait = 100ms,
                                         .timeout = 300s,
                                         .debug = &stats});
    reader = std::make_unique<TunReader>(tun, *mgr, &stats);
    a = *mgr->addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
    b = *mgr->addOrGet(sidOf(2), ip("10.123.0.3"), ip("fd7a:5665:786c:6f72::3"), 1280);
  }
  void send(const std::vector<uint8_t>& p) {
    ASSERT_EQ(::send(pair.peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // Pieces of one packet joined; nullopt when none came within the wait.
  std::optional<std::vector<uint8_t>> fetch(vpnSession& s, uint32_t seq, Duration wait) {
    auto r = runFor(io, s.pull(kNoAck, seq, 0, 65535, wait), 5s);
    if (!r || !r->ok() || (*r)->empty) return std::nullopt;
    return (*r)->piece;
  }
  TunSocketPair pair;
  asio::io_context io;
  debugStats stats;
  std::shared_ptr<TunDevice> tun;
  std::unique_ptr<vpnManager> mgr;
  std::unique_ptr<TunReader> reader;  // destroyed before the manager it uses
  std::shared_ptr<vpnSession> a, b;
};

TEST_F(TunReaderTest, RoutesByDestinationAndDropsTheRest) {
  const IPAddr net = ip("198.18.0.2");
  const auto toB = ipv4Packet(net, ip("10.123.0.3"), 80, -1, 1);
  const auto toA6 = ipv6Packet(ip("2001:db8::1"), ip("fd7a:5665:786c:6f72::2"), 90, -1, 2);
  const auto nobody = ipv4Packet(net, ip("10.123.0.9"), 60, -1, 3);
  const auto mapped = ipv6Packet(ip("2001:db8::1"), ip("::ffff:10.123.0.2"), 60, -1, 4);
  const std::vector<uint8_t> malformed = {0x45, 0, 0};
  const auto toA4 = ipv4Packet(net, ip("10.123.0.2"), 1500, -1, 5);
  for (const auto* p : {&toB, &toA6, &nobody, &mapped, &malformed, &toA4}) send(*p);

  EXPECT_EQ(fetch(*a, 0, 3s), toA6);
  EXPECT_EQ(fetch(*a, 1, 3s), toA4);  // after the junk: the junk has been read by now
  EXPECT_EQ(fetch(*b, 0, 3s), toB);
  EXPECT_EQ(fetch(*a, 2, 0ms), std::nullopt);
  EXPECT_EQ(fetch(*b, 1, 0ms), std::nullopt);
  EXPECT_EQ(stats.downPackets.load(), 3u);
  EXPECT_EQ(stats.errors.load(), 0u);

  // A removed session's address routes nowhere any more.
  mgr->remove(sidOf(2));
  send(toB);
  send(toA4);
  EXPECT_EQ(fetch(*a, 2, 3s), toA4);
  EXPECT_EQ(stats.downPackets.load(), 4u);
}

TEST_F(TunReaderTest, FailedReadEndsTheReader) {
  stats.enabled = true;
  StdoutCapture out;
  tun->close();
  reader.reset();  // joins the reader: it must have ended
  const std::string text = out.text();
  EXPECT_EQ(text, "[ERROR] TUN read: read faketun: file already closed\n");
  EXPECT_EQ(stats.errors.load(), 1u);
}

// The close that the stop itself makes (a clean shutdown) is not a read failure: nothing is
// printed and nothing counted.
TEST_F(TunReaderTest, StopEndsABlockedReaderQuietly) {
  stats.enabled = true;
  StdoutCapture out;
  const auto start = Clock::now();
  reader.reset();
  const auto took = Clock::now() - start;
  const std::string text = out.text();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(text, "");
  EXPECT_EQ(stats.errors.load(), 0u);
}

TEST_F(TunReaderTest, PeerGoneEndsTheReaderInsteadOfSpinning) {
  pair.closePeerEnd();
  const auto end = Clock::now() + 2s;
  while (stats.errors.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(stats.errors.load(), 1u);
}

}  // namespace
}  // namespace vx::server
