#include "internal/common/tun_open.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vx {

// The kernel reads the name and then the flags; the union behind the name holds a record of
// longs, so the whole is 40 bytes on a 64-bit ABI and 32 on a 32-bit one (armhf).
static_assert(offsetof(struct ifreq, ifr_ifru) == IFNAMSIZ, "the flags follow the name");
static_assert(sizeof(struct ifreq) == IFNAMSIZ + (sizeof(long) == 8 ? 24 : 16),
              "the kernel's interface request record");

namespace {

// Older kernel headers lack UDP segmentation offload (Linux 6.2).
constexpr unsigned kTunUso4 = 0x20, kTunUso6 = 0x40;

struct ifreq requestFor(const std::string& name, short flags) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // A name of IFNAMSIZ bytes or more fills the field without a terminator; the kernel then
  // makes up its own name, and whatever is done with the requested one afterwards fails.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name));
  ifr.ifr_flags = flags;
  return ifr;
}

// One descriptor bound to the interface with `flags`, or the errno with which TUNSETIFF
// refused them; an Error when the device itself could not be opened.
struct Bound {
  int fd = -1;
  int refused = 0;  // errno of TUNSETIFF
};
Result<Bound> bind(const std::string& name, short flags, const TunSystem& sys) {
  const int fd = sys.openDevice();
  if (fd < 0) return errnoError("open /dev/net/tun: ", errno);
  struct ifreq ifr = requestFor(name, flags);
  if (sys.ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return Bound{-1, err};
  }
  return Bound{fd, 0};
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

const TunSystem& TunSystem::real() {
  static const TunSystem sys{
      [] { return ::open("/dev/net/tun", O_RDWR | O_CLOEXEC); },
      [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }};
  return sys;
}

std::string TunFeatures::describe() const {
  if (!vnetHeader) return "offload=off";
  if (tcpSegmentation && udpSegmentation) return "offload=tso+uso";
  if (tcpSegmentation) return "offload=tso";
  if (checksum) return "offload=checksum";
  return "offload=none (header only)";
}

Result<int> openTunInterface(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errnoError("open /dev/net/tun: ", errno);
  struct ifreq ifr = requestFor(name, IFF_TUN | IFF_NO_PI);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("create TUN interface " + name + ": ", err);
  }
  return fd;
}

Result<OpenedTun> openTunDevice(const std::string& name, const TunRequest& request,
                                const TunSystem& sys) {
  OpenedTun t;
  const int queues = std::max(1, request.queues);
  // The first descriptor decides the flags. The kernel refuses what it does not take there
  // (the header, or queues on an existing single-queue device) without saying which, so
  // the combinations are tried in the order of their worth: the header above the queues.
  struct Try {
    bool vnet, multi;
  };
  std::vector<Try> tries;
  for (bool vnet : {true, false}) {
    for (bool multi : {true, false}) {
      if ((vnet && !request.offload) || (multi && queues == 1)) continue;
      tries.push_back({vnet, multi});
    }
  }
  bool vnet = false, multi = false;
  for (size_t i = 0;; ++i) {
    vnet = tries[i].vnet;
    multi = tries[i].multi;
    const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) |
                                           (multi ? IFF_MULTI_QUEUE : 0));
    Result<Bound> b = bind(name, flags, sys);
    if (!b) return b.error();
    if (b->refused == 0) {
      t.fds.push_back(b->fd);
      break;
    }
    if (b->refused != EINVAL || i + 1 == tries.size()) {
      return errnoError("create TUN interface " + name + ": ", b->refused);
    }
  }
  t.features.vnetHeader = vnet;
  if (vnet) {
    // The widest set the kernel takes. ECN on TCP segments is carried in the header's flag.
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    const unsigned tries[] = {base | kTunUso4 | kTunUso6, base, TUN_F_CSUM};
    for (unsigned offload : tries) {
      if (sys.ioctl(t.fds[0], TUNSETOFFLOAD, reinterpret_cast<void*>(uintptr_t(offload))) == 0) {
        t.features.checksum = true;
        t.features.tcpSegmentation = (offload & TUN_F_TSO4) != 0;
        t.features.udpSegmentation = (offload & kTunUso4) != 0;
        break;
      }
    }
  }
  // The other queues, with the same flags; the offload setting is the device's.
  const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) |
                                         IFF_MULTI_QUEUE);
  for (int q = 1; multi && q < queues; ++q) {
    Result<Bound> b = bind(name, flags, sys);
    if (!b) {
      closeAll(t.fds);
      return b.error();
    }
    if (b->refused != 0) break;  // fewer queues than asked (the kernel's limit)
    t.fds.push_back(b->fd);
  }
  return t;
}

}  // namespace vx
