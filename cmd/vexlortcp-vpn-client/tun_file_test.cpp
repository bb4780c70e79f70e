#include "cmd/vexlortcp-vpn-client/tun_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"

namespace vx::client {
namespace {

using namespace testutil;

bool inAnEpollSet(int fd) {
  for (const EpollEntry& e : epollRegistrations()) {
    if (e.fd == fd) return true;
  }
  return false;
}

Bytes packet(int i) { return Bytes(1000, static_cast<uint8_t>(i)); }

// The reader and its writer over one SEQPACKET pair; `dup` is the writer's descriptor.
struct WriterEnv {
  asio::io_context io;
  TunSocketPair tun;
  std::unique_ptr<TunFile> reader;
  std::unique_ptr<TunFile> writer;
  int dup = -1;

  WriterEnv() {
    reader = std::make_unique<TunFile>(io.get_executor(), tun.handOver(), "tun");
    const std::set<int> before = openFds();
    writer = reader->writerOn(io.get_executor());
    for (int fd : openFds()) {
      if (before.count(fd) == 0) dup = fd;
    }
  }
};

// A registered duplicate would report every packet that arrives for the reader, waking the
// writer's thread for nothing; it joins its reactor for a write that must wait, and leaves
// again once that write has gone.
TEST(TunFileWriter, JoinsTheReactorOnlyWhileAWriteWaits) {
  WriterEnv env;
  ASSERT_GE(env.dup, 0);
  EXPECT_TRUE(inAnEpollSet(env.tun.client));  // the check sees a registered descriptor
  EXPECT_FALSE(inAnEpollSet(env.dup));

  // More packets than the pair holds: the writer has to wait for the peer to read.
  constexpr int kPackets = 300;
  int written = 0;
  bool done = false;
  Error failed;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kPackets; ++i) {
          auto w = co_await env.writer->write(packet(i));
          if (!w) {
            failed = w.error();
            break;
          }
          EXPECT_EQ(*w, 1000u);
          ++written;
        }
        done = true;
      },
      asio::detached);
  env.io.poll();
  ASSERT_FALSE(done) << "the pair took every packet; the test needs a write that waits";
  EXPECT_GT(written, 0);
  EXPECT_TRUE(inAnEpollSet(env.dup));

  int received = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received < kPackets && std::chrono::steady_clock::now() < limit) {
    env.io.poll();
    auto p = env.tun.receive(std::chrono::milliseconds(100));
    if (!p) continue;
    EXPECT_EQ(*p, packet(received)) << "packet " << received;
    ++received;
  }
  env.io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done);
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_EQ(received, kPackets);
  EXPECT_FALSE(inAnEpollSet(env.dup));
}

TEST(TunFileWriter, CloseEndsAWaitingWriteWithTheClosedDescriptorError) {
  WriterEnv env;
  ASSERT_GE(env.dup, 0);
  Error failed;
  bool done = false;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000 && !failed; ++i) {
          auto w = co_await env.writer->write(packet(i));
          if (!w) failed = w.error();
        }
        done = true;
      },
      asio::detached);
  env.io.poll();
  ASSERT_FALSE(done);
  env.writer->close();
  env.io.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(done);
  EXPECT_EQ(failed.message(), "write tun: file already closed");
  EXPECT_FALSE(inAnEpollSet(env.dup));
  // The reader's descriptor is untouched.
  EXPECT_TRUE(inAnEpollSet(env.tun.client));
}

}  // namespace
}  // namespace vx::client
