// A TUN device over a plain descriptor.
//
// The descriptor stays in blocking mode. A read first polls the descriptor together with an
// eventfd that close() signals, so close() can wake a reader blocked on a real TUN interface
// (closing the descriptor alone would not). Every read and write holds `use_` shared for
// the duration of its system calls; close() takes it exclusively before it releases the
// descriptor number, so no call can ever reach a file that happens to reuse the number.
#include "cmd/vexlortcp-vpn-server/tun_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace vx::server {

Result<size_t> TunDevice::write2(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  std::vector<uint8_t> joined(head.begin(), head.end());
  joined.insert(joined.end(), body.begin(), body.end());
  return write(joined.data(), joined.size());
}

const TunFeatures& TunDevice::features() const {
  static const TunFeatures plain;
  return plain;
}

const std::vector<std::shared_ptr<TunDevice>>& TunDevice::otherQueues() const {
  static const std::vector<std::shared_ptr<TunDevice>> none;
  return none;
}

namespace {

class FdTunDevice final : public TunDevice {
 public:
  FdTunDevice(int fd, std::string name, TunFeatures features,
              std::vector<std::shared_ptr<TunDevice>> others = {})
      : fd_(fd), name_(std::move(name)), features_(features), others_(std::move(others)) {
    struct stat st {};
    isSocket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~FdTunDevice() override { close(); }

  Result<size_t> read(uint8_t* buf, size_t capacity) override {
    std::shared_lock<std::shared_mutex> use(use_);
    if (closed_.load()) return closedDescriptorError("read", name_);
    const int fd = fd_.load();
    if (fd < 0) {  // poll would skip it and wait for close() alone
      errno = EBADF;
      return failed("read");
    }
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Without an eventfd (creation failed) the read simply blocks; close() still works for
      // sockets through shutdown().
      const int r = ::poll(p, wake_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return failed("read");
      }
      if (closed_.load() || (wake_ >= 0 && p[1].revents != 0)) {
        return closedDescriptorError("read", name_);
      }
      const ssize_t n = ::read(fd, buf, capacity);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return failed("read");
      }
      if (n == 0 && (p[0].revents & POLLHUP) != 0) {
        // The other end is gone: an empty read would repeat forever.
        return Error::wrap("read " + name_ + ": ", endOfStreamError());
      }
      return static_cast<size_t>(n);
    }
  }

  Result<size_t> write(const uint8_t* data, size_t n) override {
    return write2({}, std::span<const uint8_t>(data, n));
  }

  Result<size_t> write2(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    std::shared_lock<std::shared_mutex> use(use_);
    iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(body.data()), body.size()}};
    const int first = head.empty() ? 1 : 0;
    if (closed_.load()) return closedDescriptorError("write", name_);
    const int fd = fd_.load();
    for (;;) {
      // On a socket whose peer has gone, write(2) would raise SIGPIPE.
      ssize_t w;
      if (isSocket_) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = static_cast<size_t>(2 - first);
        w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      } else {
        w = ::writev(fd, iov + first, 2 - first);
      }
      if (w >= 0) return static_cast<size_t>(w);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return failed("write");
        if (closed_.load()) return closedDescriptorError("write", name_);
        continue;
      }
      if (closed_.load()) return closedDescriptorError("write", name_);
      return failed("write");
    }
  }

  void close() override {
    for (const auto& q : others_) q->close();
    if (closed_.exchange(true)) return;
    const int fd = fd_.load();
    // Wake whatever is blocked on the descriptor: shutdown() for a socket (reads and writes),
    // the eventfd for a reader of any kind of descriptor.
    if (isSocket_) ::shutdown(fd, SHUT_RDWR);
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
    std::unique_lock<std::shared_mutex> use(use_);
    fd_.store(-1);
    if (fd >= 0) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  bool isClosed() const override { return closed_.load(); }
  const std::string& name() const override { return name_; }
  const TunFeatures& features() const override { return features_; }
  const std::vector<std::shared_ptr<TunDevice>>& otherQueues() const override { return others_; }

 private:
  // "read <name>: " and the system's text for errno.
  Error failed(const char* op) const {
    const int e = errno;
    return errnoError(std::string(op) + " " + name_ + ": ", e);
  }

  std::atomic<int> fd_;
  int wake_ = -1;  // changed only by close() under the exclusive lock
  bool isSocket_ = false;
  std::atomic<bool> closed_{false};
  std::shared_mutex use_;
  const std::string name_;
  const TunFeatures features_;
  const std::vector<std::shared_ptr<TunDevice>> others_;
};

}  // namespace

std::shared_ptr<TunDevice> newFdTunDevice(int fd, std::string name, TunFeatures features) {
  return std::make_shared<FdTunDevice>(fd, std::move(name), features);
}

std::shared_ptr<TunDevice> newFdTunDevice(OpenedTun tun, std::string name) {
  std::vector<std::shared_ptr<TunDevice>> others;
  for (size_t i = 1; i < tun.fds.size(); ++i) {
    others.push_back(std::make_shared<FdTunDevice>(tun.fds[i], name, tun.features));
  }
  return std::make_shared<FdTunDevice>(tun.fds.at(0), std::move(name), tun.features,
                                       std::move(others));
}

}  // namespace vx::server
