#include "cmd/vexlortcp-vpn-server/listener.h"

#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

namespace vx::server {
namespace {

// Affinity and limits are set on a thread of its own (affinity is per thread) or restored,
// so that no other test runs under them.
TEST(IoThreads, OnePerCoreTheProcessMayRunOnFewerWithFewDescriptors) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur / 24 >= allowed) {
    EXPECT_EQ(ioThreads(), allowed);
  }

  // Confined to one CPU: one io thread, whatever the machine has.
  unsigned confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) == 0) confined = ioThreads();
  }).join();
  EXPECT_EQ(confined, 1u);

  // 48 descriptors leave room for two io_contexts at most.
  if (allowed >= 2) {
    struct rlimit low = lim;
    low.rlim_cur = 48;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const unsigned few = ioThreads();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(few, 2u);
  }
}

}  // namespace
}  // namespace vx::server
