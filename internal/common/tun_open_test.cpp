#include "internal/common/tun_open.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vx {
namespace {

// A TUN driver that takes what it is told to and records what was asked of it.
struct FakeDriver {
  bool takesHeader = true;
  bool takesQueues = true;
  std::vector<unsigned> offloadsTaken = {0x7F};  // any of these bit sets, exactly
  int refuseBindWith = 0;
  int queueLimit = 100;

  std::vector<short> binds;        // the flags of every TUNSETIFF
  std::vector<unsigned> offloads;  // every TUNSETOFFLOAD asked
  int bound = 0;

  TunSystem system() {
    return TunSystem{[] { return ::eventfd(0, EFD_CLOEXEC); },
                     [this](int, unsigned long req, void* arg) -> int {
                       if (req == TUNSETIFF) {
                         const short f = static_cast<ifreq*>(arg)->ifr_flags;
                         binds.push_back(f);
                         int err = refuseBindWith;
                         if (!takesHeader && (f & IFF_VNET_HDR)) err = EINVAL;
                         if (!takesQueues && (f & IFF_MULTI_QUEUE)) err = EINVAL;
                         if (bound >= queueLimit) err = EINVAL;
                         if (err) {
                           errno = err;
                           return -1;
                         }
                         ++bound;
                         return 0;
                       }
                       if (req == TUNSETOFFLOAD) {
                         const auto bits = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
                         offloads.push_back(bits);
                         for (unsigned t : offloadsTaken) {
                           if (t == bits) return 0;
                         }
                         errno = EINVAL;
                         return -1;
                       }
                       errno = ENOTTY;
                       return -1;
                     }};
  }
};

constexpr unsigned kAll = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | 0x20 | 0x40;
constexpr unsigned kTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

void closeAll(OpenedTun& t) {
  for (int fd : t.fds) ::close(fd);
}

TEST(TunOpenTest, TakesEveryOffloadAndQueueTheKernelGives) {
  FakeDriver d;
  d.offloadsTaken = {kAll};
  const TunSystem sys = d.system();
  Result<OpenedTun> t = openTunDevice("vx0", {.offload = true, .queues = 3}, sys);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->fds.size(), 3u);
  EXPECT_EQ(t->features.describe(), "offload=tso+uso");
  ASSERT_EQ(d.binds.size(), 3u);
  for (short f : d.binds) EXPECT_EQ(f, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE);
  EXPECT_EQ(d.offloads, std::vector<unsigned>{kAll}) << "asked once, for the device";
  closeAll(*t);
}

TEST(TunOpenTest, FallsBackWhereTheKernelOrDeviceRefuses) {
  struct Case {
    const char* what;
    FakeDriver driver;
    TunRequest request;
    std::string features;
    size_t queues;
  };
  auto driver = [](auto change) {
    FakeDriver d;
    change(d);
    return d;
  };
  std::vector<Case> cases = {
      {"a kernel without UDP segmentation", driver([](FakeDriver& d) { d.offloadsTaken = {kTso}; }),
       {.offload = true}, "offload=tso", 1},
      {"a device that refuses segmentation",
       driver([](FakeDriver& d) { d.offloadsTaken = {TUN_F_CSUM}; }), {.offload = true},
       "offload=checksum", 1},
      {"a device that refuses every offload", driver([](FakeDriver& d) { d.offloadsTaken = {}; }),
       {.offload = true}, "offload=none (header only)", 1},
      {"a device without the offload header", driver([](FakeDriver& d) { d.takesHeader = false; }),
       {.offload = true, .queues = 2}, "offload=off", 2},
      {"an existing single-queue device", driver([](FakeDriver& d) {
         d.takesQueues = false;
         d.offloadsTaken = {kAll};
       }),
       {.offload = true, .queues = 4}, "offload=tso+uso", 1},
      {"the kernel's queue limit", driver([](FakeDriver& d) {
         d.queueLimit = 2;
         d.offloadsTaken = {kAll};
       }),
       {.offload = true, .queues = 8}, "offload=tso+uso", 2},
      {"nothing asked", FakeDriver{}, {}, "offload=off", 1},
  };
  for (Case& c : cases) {
    const TunSystem sys = c.driver.system();
    Result<OpenedTun> t = openTunDevice("vx0", c.request, sys);
    ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().message();
    EXPECT_EQ(t->features.describe(), c.features) << c.what;
    EXPECT_EQ(t->fds.size(), c.queues) << c.what;
    if (!t->features.vnetHeader) {
      EXPECT_TRUE(c.driver.offloads.empty()) << c.what;
    }
    closeAll(*t);
  }
}

TEST(TunOpenTest, AFailureNamesTheStep) {
  FakeDriver d;
  d.refuseBindWith = EPERM;
  const TunSystem sys = d.system();
  Result<OpenedTun> t = openTunDevice("vx0", {.offload = true, .queues = 2}, sys);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "create TUN interface vx0: Operation not permitted");
  EXPECT_EQ(d.binds.size(), 1u) << "a refusal that is not about the flags is not retried";
  TunSystem noDevice = sys;
  noDevice.openDevice = [] {
    errno = ENOENT;
    return -1;
  };
  t = openTunDevice("vx0", {}, noDevice);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "open /dev/net/tun: No such file or directory");
}

}  // namespace
}  // namespace vx
