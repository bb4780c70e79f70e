/*
 * Tests the packet parser, the destination policy and the intake of uploads, from table-driven
 * calls of the plain functions up to a write through a real descriptor. The Intake fixture builds
 * a manager around a given device and opens a session with fixed addresses, so a test packet is
 * accepted only if its source is one of those. FakeTun counts the writes it receives, which shows
 * whether a refusal came before the device was touched. Echoed packets are read back by running
 * the session's pull coroutine on the fixture's io_context.
 */
#include "cmd/vexlortcp-vpn-server/intake.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

TEST(PacketAddresses, HeaderChecks) {
  const IPAddr a4 = ip("10.123.0.2"), b4 = ip("198.18.0.7");
  const IPAddr a6 = ip("fd7a:5665:786c:6f72::2"), b6 = ip("2001:db8::7");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::string err;  // empty: the addresses below
    IPAddr src, dst;
  };
  // Forty bytes satisfy the minimum size of both families, so only the version nibble can cause
  // the refusal.
  std::vector<uint8_t> v5(40, 0);
  v5[0] = 0x50;
  std::vector<uint8_t> v0(40, 0);
  // The sizes sit on both sides of each minimum: 19 and 20 bytes for IPv4, 39 and 40 for IPv6. The
  // short packets carry an explicit length field, yet the size check must answer first.
  const std::vector<Case> cases = {
      {"empty", {}, "empty IP packet", {}, {}},
      {"minimal IPv4", ipv4Packet(a4, b4, 20), "", a4, b4},
      {"IPv4 of 19 bytes", ipv4Packet(a4, b4, 19, 19), "short IPv4 packet", {}, {}},
      {"IPv4 total length above the bytes", ipv4Packet(a4, b4, 40, 60),
       "invalid IPv4 total length", {}, {}},
      {"IPv4 total length below 20", ipv4Packet(a4, b4, 40, 10), "invalid IPv4 total length",
       {}, {}},
      {"IPv4 with trailing bytes", ipv4Packet(a4, b4, 100, 60), "", a4, b4},
      {"IPv6 of 39 bytes", ipv6Packet(a6, b6, 39, 0), "short IPv6 packet", {}, {}},
      {"minimal IPv6", ipv6Packet(a6, b6, 40, 0), "", a6, b6},
      {"IPv6 payload length above the bytes", ipv6Packet(a6, b6, 120, 100),
       "invalid IPv6 payload length", {}, {}},
      {"IPv6 with trailing bytes", ipv6Packet(a6, b6, 140, 100), "", a6, b6},
      {"version 5", v5, "unsupported IP version", {}, {}},
      {"version 0", v0, "unsupported IP version", {}, {}},
      // The family comes from the version nibble: an IPv4 packet never yields IPv6 values.
      {"IPv4 from a mapped-looking source", ipv4Packet(ip("10.123.0.2"), b4, 20), "", a4, b4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = packetAddresses(c.packet);
    if (!c.err.empty()) {
      // ASSERT rather than EXPECT, because error() is read next; a failure here ends the whole
      // table, not just this case.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->src, c.src) << r->src.toString();
    EXPECT_EQ(r->dst, c.dst) << r->dst.toString();
  }
}

TEST(DestinationAllowed, EgressPolicy) {
  struct Case {
    const char* dst;
    bool withoutPrivate;
    bool withPrivate;
  };
  const std::vector<Case> cases = {
      // never: unspecified and multicast
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"224.0.0.251", false, false},
      {"239.255.255.255", false, false},
      {"ff02::1", false, false},
      {"::ffff:224.0.0.1", false, false},
      // only with --allow-private
      {"10.123.0.1", false, true},
      {"10.0.0.1", false, true},
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:10.1.2.3", false, true},
      {"169.254.1.1", false, true},
      {"fe80::1", false, true},
      {"febf::1", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"192.168.0.1", false, true},
      {"fd00::1", false, true},
      {"fc00::1", false, true},
      {"fd7a:5665:786c:6f72::1", false, true},
      // always
      {"172.32.0.1", true, true},
      {"172.15.255.255", true, true},
      {"100.64.0.1", true, true},
      {"192.0.2.1", true, true},
      {"198.18.0.2", true, true},
      {"223.255.255.255", true, true},
      {"8.8.8.8", true, true},
      {"2001:db8::1", true, true},
      {"fec0::1", true, true},  // outside fe80::/10
      {"::2", true, true},      // loopback is ::1 only
      {"::ffff:8.8.8.8", true, true},
      {"::ffff:0.0.0.0", true, true},  // not one of the two exact unspecified values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    const IPAddr a = ip(c.dst);
    EXPECT_EQ(destinationAllowed(a, false), c.withoutPrivate);
    EXPECT_EQ(destinationAllowed(a, true), c.withPrivate);
  }
}

// A TUN device that takes one byte less than offered, or fails, as told.
class FakeTun : public TunDevice {
 public:
  explicit FakeTun(bool shortWrites) : short_(shortWrites) {}
  // Blocks until close() instead of returning at once, so a thread reading this device sleeps
  // rather than spins. The predicate also covers a close() that came before the wait.
  Result<size_t> read(uint8_t*, size_t) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return closed_; });
    return closedDescriptorError("read", name_);
  }
  // The call is counted even when it reports a short result: 60 bytes offered give 59 back.
  Result<size_t> write(const uint8_t*, size_t n) override {
    ++writes;
    return short_ ? n - 1 : n;
  }
  void close() override {
    // The flag changes under the mutex, so a reader between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  const std::string& name() const override { return name_; }
  int writes = 0;

 private:
  bool short_;
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string name_ = "fake";
};

struct Intake : ::testing::Test {
  // The manager is given io and the address of stats. Both are fixture members, so they outlive
  // the manager that each test holds as a local variable.
  std::unique_ptr<vpnManager> make(std::shared_ptr<TunDevice> tun, bool mockEcho,
                                   bool allowPrivate, int64_t maxPackets = 8) {
    return vpnManager::newVPNManager(io, std::move(tun), mockEcho, 65535, maxPackets, 100ms,
                                     300s, allowPrivate, &stats);
  }
  // The addresses here are the ones the tests must use as packet source; any other source is
  // refused before the destination is looked at.
  std::shared_ptr<vpnSession> open(vpnManager& m) {
    auto s = m.addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
  asio::io_context io;
  debugStats stats;
};

TEST_F(Intake, RefusalsInOrder) {
  FakeTun* fake = nullptr;
  auto tun = std::make_shared<FakeTun>(false);
  // make() receives a copy of the shared pointer, so the local one keeps the fake alive for as
  // long as this raw pointer is used.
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
  // Where a packet has two faults, the expected text shows which check runs first. The malformed
  // packet has acceptable addresses, so its length alone must stop it.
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
  // A running total rather than a count per case: it stays at 0 through the seven refusals and
  // ends at 2 after the two allowed packets, so a stray write shows up at the case that caused it.
  int written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = acceptClientPacket(*m, *s, c.packet);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) ++written;
    EXPECT_EQ(fake->writes, written);  // refusals never reach the device
  }
}

TEST_F(Intake, AllowPrivateLetsVPNDestinationsThrough) {
  auto tun = std::make_shared<FakeTun>(false);
  auto m = make(tun, false, true);
  auto s = open(*m);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the packet was
  // accepted. RefusalsInOrder sees this same destination blocked; only the flag differs.
  EXPECT_FALSE(acceptClientPacket(*m, *s, ipv4Packet(ip("10.123.0.2"), ip("10.123.0.1"), 60)));
  EXPECT_EQ(tun->writes, 1);
  Error multicast = acceptClientPacket(*m, *s, ipv4Packet(ip("10.123.0.2"), ip("224.0.0.251"), 60));
  EXPECT_EQ(multicast.message(),
            "destination 224.0.0.251 is blocked; use --allow-private to permit it");
}

TEST_F(Intake, MockEchoQueuesInTheSameSession) {
  // With no device, success proves that the echo path is taken before the device is checked. Room
  // for one packet makes the second upload overflow the queue.
  auto m = make(nullptr, true, false, /*maxPackets=*/1);
  auto s = open(*m);
  // A second session on the same manager, there to show that the echo does not reach anybody but
  // the sender.
  auto other = m->addOrGet(sidOf(2), ip("10.123.0.3"), ip("fd7a:5665:786c:6f72::3"), 1280);
  ASSERT_TRUE(other.ok());
  auto pkt = ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 80);
  EXPECT_FALSE(acceptClientPacket(*m, *s, pkt));
  // Queue full: the echo is lost, the upload still succeeds.
  EXPECT_FALSE(acceptClientPacket(*m, *s, pkt));
  // Both uploads carry identical bytes, so this proves that one echo was lost, not which one.
  EXPECT_EQ(stats.dropped.load(), 1u);

  auto got = runFor(io, s->pull(protocol::kNoAck, 0, 0, 1000, 0ms));
  // Two layers are checked: the optional is empty if the coroutine ran past the time limit, and
  // the Result inside it may still hold an error.
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->piece, pkt);
  auto none = runFor(io, (*other)->pull(protocol::kNoAck, 0, 0, 1000, 0ms));
  ASSERT_TRUE(none && none->ok());
  EXPECT_TRUE((*none)->empty);
}

TEST_F(Intake, NoDeviceOutsideMockEcho) {
  // Neither a device nor mock echo; the packet itself passes the address checks, so the missing
  // device is the only reason left to refuse it.
  auto m = make(nullptr, false, false);
  auto s = open(*m);
  EXPECT_EQ(acceptClientPacket(*m, *s, ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 60))
                .message(),
            "VPN TUN is unavailable");
}

TEST_F(Intake, WholePacketInOneWriteToTheDevice) {
  PacketPair pair;
  // release() sets the slot to -1, so the pair's destructor does not close a descriptor that now
  // belongs to the device.
  auto tun = newFdTunDevice(pair.release(0), "faketun");
  auto m = make(tun, false, false);
  auto s = open(*m);
  // 100 bytes whose header claims 60: all 100 go to the device, as one datagram.
  auto pkt = ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 100, 60);
  ASSERT_FALSE(acceptClientPacket(*m, *s, pkt));
  // Far larger than the packet, because a SOCK_SEQPACKET receive cuts off what does not fit; an
  // oversized message would then look correct.
  std::vector<uint8_t> got(70000);
  // The write has already returned, so the packet must be queued; without waiting, a lost one
  // fails the test instead of hanging it.
  ssize_t n = ::recv(pair.fds[1], got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 100);
  got.resize(100);
  EXPECT_EQ(got, pkt);
  EXPECT_LT(::recv(pair.fds[1], got.data(), got.size(), MSG_DONTWAIT), 0);  // nothing more

  // The same packet was accepted a moment ago, so the error can come only from the closed device.
  tun->close();
  EXPECT_EQ(acceptClientPacket(*m, *s, pkt).message(), "write faketun: file already closed");
}

TEST_F(Intake, ShortWriteIsAnError) {
  auto m = make(std::make_shared<FakeTun>(true), false, false);
  auto s = open(*m);
  EXPECT_EQ(acceptClientPacket(*m, *s, ipv4Packet(ip("10.123.0.2"), ip("198.18.0.2"), 60))
                .message(),
            "short write");
}

}  // namespace
}  // namespace vx::server
