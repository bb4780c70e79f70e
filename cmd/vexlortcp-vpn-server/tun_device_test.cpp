#include "cmd/vexlortcp-vpn-server/tun_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

TEST(FdTunDevice, OneMessageIsOnePacketBothWays) {
  TunSocketPair pair;
  auto tun = newFdTunDevice(pair.handOver(), "faketun");
  EXPECT_EQ(tun->name(), "faketun");

  const std::vector<uint8_t> a(1500, 0x45), b(40, 0x60);
  ASSERT_EQ(::send(pair.peer, a.data(), a.size(), 0), 1500);
  ASSERT_EQ(::send(pair.peer, b.data(), b.size(), 0), 40);
  std::vector<uint8_t> buf(65535);
  auto n = tun->read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1500u);
  n = tun->read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 40u);

  auto w = tun->write(a.data(), 100);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 100u);
  EXPECT_EQ(::recv(pair.peer, buf.data(), buf.size(), 0), 100);
}

// close() from another thread must wake a read blocked on the descriptor, for a socket
// (the test double) and for a descriptor that shutdown() cannot wake (like a real TUN).
TEST(FdTunDevice, CloseWakesABlockedReader) {
  struct Case {
    const char* name;
    bool socket;
  };
  for (const Case c : {Case{"socketpair", true}, Case{"pipe", false}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    auto tun = newFdTunDevice(fds[0], "t");
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(100);
      return tun->read(buf.data(), buf.size());
    });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // really blocked
    tun->close();
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrKind::ClosedDescriptor));
    EXPECT_EQ(r.error().message(), "read t: file already closed");
    ::close(fds[1]);
  }
}

TEST(FdTunDevice, ClosedDeviceNeverTouchesAReusedDescriptorNumber) {
  TunSocketPair pair;
  const int number = pair.client;
  auto tun = newFdTunDevice(pair.handOver(), "t");
  tun->close();
  tun->close();  // twice is fine

  // The number is free again; whatever gets it must not see the device's traffic.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const bool reused = p[0] == number || p[1] == number;
  const uint8_t data[4] = {1, 2, 3, 4};
  auto w = tun->write(data, sizeof data);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write t: file already closed");
  EXPECT_TRUE(w.error().is(ErrKind::ClosedDescriptor));
  uint8_t buf[8];
  auto r = tun->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read t: file already closed");
  if (reused) {
    const int flags = ::fcntl(p[0], F_GETFL);
    ::fcntl(p[0], F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(::read(p[0], buf, sizeof buf), 0);  // nothing arrived in the pipe
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(FdTunDevice, PeerGoneIsAnErrorNotASignal) {
  TunSocketPair pair;
  auto tun = newFdTunDevice(pair.handOver(), "t");
  pair.closePeerEnd();
  uint8_t buf[16] = {};
  auto r = tun->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read t: EOF");
  EXPECT_TRUE(r.error().is(ErrKind::EndOfStream));
  auto w = tun->write(buf, sizeof buf);  // would raise SIGPIPE with a plain write(2)
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("write t: ", 0), 0u) << w.error().message();
  EXPECT_FALSE(w.error().is(ErrKind::ClosedDescriptor));
}

TEST(FdTunDevice, OperatingSystemErrorsNameTheDevice) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto readEnd = newFdTunDevice(p[0], "pipe-r");
  uint8_t b = 0;
  auto w = readEnd->write(&b, 1);  // the read end of a pipe cannot be written
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write pipe-r: Bad file descriptor");
  ::close(p[1]);

  auto none = newFdTunDevice(-1, "none");
  auto r = none->read(&b, 1);  // fails instead of waiting for a close that never comes
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read none: Bad file descriptor");
}

}  // namespace
}  // namespace vx::server
