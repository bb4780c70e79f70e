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

Result<int> openTunInterface(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errnoError("open /dev/net/tun: ", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // A name of IFNAMSIZ bytes or more fills the field without a terminator; the kernel then
  // makes up its own name, and whatever is done with the requested one afterwards fails.
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("create TUN interface " + name + ": ", err);
  }
  return fd;
}

}  // namespace vx
