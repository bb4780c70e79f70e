#include "internal/protocol/lane_socket.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace vx::protocol {

bool TuneLaneSocket(int fd, const LaneSocketOptions& o) {
  bool ok = true;
#ifdef TCP_NOTSENT_LOWAT
  if (o.unsentLowWater > 0) {
    const int v = o.unsentLowWater;
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0 && ok;
  }
#else
  if (o.unsentLowWater > 0) ok = false;
#endif
#ifdef TCP_CONGESTION
  if (!o.congestion.empty()) {
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, o.congestion.data(),
                      static_cast<socklen_t>(o.congestion.size())) == 0 &&
         ok;
  }
#else
  if (!o.congestion.empty()) ok = false;
#endif
  return ok;
}

std::string SocketCongestion(int fd) {
#ifdef TCP_CONGESTION
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "";
  const char* const end = std::find(name, name + std::min<size_t>(len, sizeof name), '\0');
  return std::string(static_cast<const char*>(name), end);
#else
  (void)fd;
  return "";
#endif
}

int SocketUnsentLowWater(int fd) {
#ifdef TCP_NOTSENT_LOWAT
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, &len) != 0) return 0;
  return v;
#else
  (void)fd;
  return 0;
#endif
}

}  // namespace vx::protocol
