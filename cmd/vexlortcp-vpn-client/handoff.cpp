#include "cmd/vexlortcp-vpn-client/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/common/fd_passing.h"
#include "internal/common/output.h"

namespace vx::client {

namespace {

using Clock = std::chrono::steady_clock;

// The app's control data is read into this much room.
constexpr size_t kControlBytes = 128;

void setCloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setNonblock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

class PathRemover {
 public:
  explicit PathRemover(const std::string& path) : path_(path) {}
  ~PathRemover() { (void)::unlink(path_.c_str()); }
  PathRemover(const PathRemover&) = delete;
  PathRemover& operator=(const PathRemover&) = delete;

 private:
  const std::string& path_;
};

// Waits until fd is readable (or hung up); a passed deadline gives the time-out error.
Error waitReadable(int fd, Clock::time_point deadline, const std::string& op) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::wrap(op, timeoutError());
    // Round up so that the last wait does not return a moment too early and loop.
    const int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError(op, errno);
    }
    if (r > 0) return Error();
  }
}

Clock::time_point deadlineAfter(Duration d) {
  if (d <= Duration::zero()) return Clock::now();
  const auto now = Clock::now();
  const auto cd = std::chrono::duration_cast<Clock::duration>(d);
  if (cd > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + cd;
}

}  // namespace

Result<int> receiveTunFD(const std::string& path, Duration wait, Duration receiveLimit) {
  const std::string listenOp = "listen unix " + path + ": ";
  (void)::unlink(path.c_str());  // a stale socket from an earlier run, or nothing

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return errnoError(listenOp + "bind: ", EINVAL);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  const int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (ls < 0) return errnoError(listenOp + "socket: ", errno);
  FdCloser closeListener(ls);
  setCloexec(ls);

  // The socket file is created by bind with the mode the umask leaves: owner read and write
  // only from its first moment, so no other user can connect before the chmod below. The
  // umask is process-wide, which is safe here: nothing else runs yet.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(ls, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound < 0) return errnoError(listenOp + "bind: ", bindErr);
  PathRemover removePath(path);  // bound: from here on the path goes on every way out
  if (::listen(ls, 1) < 0) return errnoError(listenOp + "listen: ", errno);
  (void)::chmod(path.c_str(), 0600);
  setNonblock(ls);

  printLine(strprintf("TUNFD READY %s", path.c_str()));

  const std::string acceptOp = "accept unix " + path + ": ";
  const Clock::time_point acceptDeadline = deadlineAfter(wait);
  int conn = -1;
  for (;;) {
    if (Error e = waitReadable(ls, acceptDeadline, acceptOp)) return e;
    conn = ::accept(ls, nullptr, nullptr);
    if (conn >= 0) break;
    const int err = errno;
    // A peer that went away between poll and accept: wait for the next one.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
    return errnoError(acceptOp, err);
  }
  FdCloser closeConn(conn);
  setCloexec(conn);

  const std::string readOp = "read unix " + path + ": ";
  if (Error e = waitReadable(conn, deadlineAfter(receiveLimit), readOp)) return e;

  // One marker byte; every descriptor that arrived with it, in order. All but the one we
  // keep get closed.
  uint8_t marker = 0;
  Result<ReceivedMessage> got = receiveWithDescriptors(conn, {&marker, 1}, kControlBytes, MSG_DONTWAIT);
  if (!got) return Error::wrap(readOp, got.error());
  std::vector<int>& received = got->fds;
  auto closeAllBut = [&received](size_t keep) {
    for (size_t i = 0; i < received.size(); ++i) {
      if (i != keep) (void)::close(received[i]);
    }
  };
  if (got->bytes == 0) {
    closeAllBut(received.size());
    return Error::make("missing TUN fd marker");
  }
  if (got->malformed) {
    closeAllBut(received.size());
    return Error::make("parse socket control message: invalid argument");
  }
  if (received.empty()) return Error::make("TUN file descriptor was not received");
  closeAllBut(0);
  return received[0];
}

}  // namespace vx::client
