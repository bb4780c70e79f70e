#include "internal/protocol/frame.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <memory>

namespace vx::protocol {

namespace {

constexpr int kKeepIdleSeconds = 30;

void setIntOption(int fd, int level, int name, int value) {
  // Tuning is best effort: a socket that refuses an option still works.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

namespace frame_detail {

namespace {

std::span<uint8_t> threadBuffer(std::unique_ptr<uint8_t[]>& b) {
  // Not value-initialised: untouched pages cost no memory.
  if (!b) b.reset(new uint8_t[kScratchSize]);
  return {b.get(), kScratchSize};
}

std::error_code lastError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

std::span<uint8_t> readScratch() {
  // A variable separate from writeScratch's, so building an outgoing frame cannot overwrite
  // received bytes.
  thread_local std::unique_ptr<uint8_t[]> b;
  return threadBuffer(b);
}

std::span<uint8_t> writeScratch() {
  thread_local std::unique_ptr<uint8_t[]> b;
  return threadBuffer(b);
}

IoResult receiveSome(int fd, uint8_t* a, size_t an, uint8_t* b, size_t bn) {
  iovec iov[2] = {{a, an}, {b, bn}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = bn > 0 ? 2 : 1;
  for (;;) {
    const ssize_t r = ::recvmsg(fd, &m, MSG_DONTWAIT);
    // Zero is returned without an error and means end of stream.
    if (r >= 0) return {{}, size_t(r)};
    if (errno != EINTR) return {lastError(), 0};
  }
}

IoResult sendSome(int fd, const uint8_t* p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, p + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // If 60 of 100 bytes fit, this returns would_block with 60. A send returning 0 sets no
      // errno, so a fixed code is used.
      return {r < 0 ? lastError() : std::error_code(asio::error::would_block), sent};
    }
  }
  return {{}, sent};
}

void tuneTCPHandle(int fd) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // small frames leave at once
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  // Takes effect only with SO_KEEPALIVE on.
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
}

}  // namespace frame_detail

SendResult SendNow(int fd, std::span<const uint8_t> bytes) {
  const frame_detail::IoResult r = frame_detail::sendSome(fd, bytes.data(), bytes.size());
  return {r.ec, r.n};
}

Error SendResponseFrameNow(int fd, uint32_t requestID, std::span<const uint8_t> payload,
                           std::vector<uint8_t>& rest) {
  return SendResponseFrameNowWith([fd](std::span<const uint8_t> b) { return SendNow(fd, b); },
                                  requestID, payload, rest);
}

void TuneTCP(asio::ip::tcp::socket& socket) {
  if (socket.is_open()) frame_detail::tuneTCPHandle(socket.native_handle());
}

}  // namespace vx::protocol
