#include "internal/common/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vx {

namespace {

const char* notifySocket() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0' ? s : nullptr;
}

}  // namespace

bool serviceManagerListens() { return notifySocket() != nullptr; }

Error notifyServiceManager(std::string_view state) {
  const char* name = notifySocket();
  if (name == nullptr) return {};
  const std::string where = std::string("notify ") + name + ": ";
  const size_t len = std::strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only the two forms the service manager hands out; anything else (a relative path,
  // another socket family) is refused rather than guessed at.
  if (name[0] != '/' && name[0] != '@') return Error::make(where + "not an absolute path or abstract name");
  if (len >= sizeof addr.sun_path) return Error::make(where + "name too long");
  std::memcpy(addr.sun_path, name, len);
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL, no terminator
  } else {
    addrLen += 1;  // the path's terminator
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::make(where + std::strerror(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (n < 0 && errno == EINTR);
  const int sendErr = errno;
  ::close(fd);
  if (n < 0) return Error::make(where + std::strerror(sendErr));
  if (static_cast<size_t>(n) != state.size()) return Error::make(where + "short send");
  return {};
}

}  // namespace vx
