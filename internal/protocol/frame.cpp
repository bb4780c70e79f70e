#include "internal/protocol/frame.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vx::protocol {

namespace {

constexpr int kKeepIdleSeconds = 30;

void setIntOption(int fd, int level, int name, int value) {
  // Tuning is best effort: a socket that refuses an option still works.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

namespace frame_detail {

void tuneTCPHandle(int fd) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // small frames leave at once
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
}

}  // namespace frame_detail

void TuneTCP(asio::ip::tcp::socket& socket) {
  if (socket.is_open()) frame_detail::tuneTCPHandle(socket.native_handle());
}

}  // namespace vx::protocol
