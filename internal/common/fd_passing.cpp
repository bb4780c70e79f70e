#include "internal/common/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

namespace {

void setCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer gone away is an error, not SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

Result<int> connectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Error::make("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return errnoError("socket: ", errno);
  setCloexec(s);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(s);
    return errnoError("connect " + path + ": ", e);
  }
  return s;
}

Error sendWithDescriptors(int sock, std::span<const uint8_t> data, std::span<const int> fds) {
  if (data.empty()) return Error::make("a message with descriptors needs at least one byte");
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<unsigned char> control;
  if (!fds.empty()) {
    // Zeroed, so that the padding the kernel reads is defined.
    control.assign(CMSG_SPACE(fds.size_bytes()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  }
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, kSendFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError(errno);
  if (static_cast<size_t>(n) != data.size()) return Error::make("short write");
  return {};
}

Result<ReceivedMessage> receiveWithDescriptors(int sock, std::span<uint8_t> data,
                                               size_t controlBytes, int flags) {
  iovec iov{data.data(), data.size()};
  // operator new's alignment is enough for cmsghdr.
  std::vector<unsigned char> control(controlBytes);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
#ifdef MSG_CMSG_CLOEXEC
  flags |= MSG_CMSG_CLOEXEC;
#endif
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError(errno);

  ReceivedMessage out;
  out.bytes = static_cast<size_t>(n);
  if (msg.msg_controllen == 0) return out;
  const unsigned char* end = control.data() + msg.msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_len < CMSG_LEN(0) || reinterpret_cast<unsigned char*>(c) + c->cmsg_len > end) {
      out.malformed = true;
      break;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* fdData = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, fdData + i * sizeof(int), sizeof fd);
#ifndef MSG_CMSG_CLOEXEC
      setCloexec(fd);
#endif
      out.fds.push_back(fd);
    }
  }
  return out;
}

}  // namespace vx
