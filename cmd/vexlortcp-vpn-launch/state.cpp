#include "cmd/vexlortcp-vpn-launch/state.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::launch {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to be ready for `events` until the deadline.
Error waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timeoutError();
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return errnoError("poll: ", errno);
  }
}

Error readFull(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (Error e = waitFor(fd, POLLIN, deadline)) return e;
    const ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r == 0) return endOfStreamError();
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errnoError("read: ", errno);
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace

std::string defaultStateDir() {
  if (::geteuid() == 0) return "/run/vexlortcp-launch";
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vexlortcp-launch";
  return "/tmp/vexlortcp-launch-" + std::to_string(::geteuid());
}

StateFiles StateFiles::forInterface(const std::string& dir, const std::string& tunName) {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return {dir, tunName};
  return {dir, tunName + ".net" + std::to_string(static_cast<unsigned long long>(st.st_ino))};
}

Error closeSession(const client::SessionRecord& rec, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string prefix = "close session at " + rec.server + ": ";
  std::string host, port;
  if (!rec.server.empty() && rec.server.front() == '[') {
    const size_t close = rec.server.find("]:");
    if (close == std::string::npos) return Error::make(prefix + "bad address");
    host = rec.server.substr(1, close - 1);
    port = rec.server.substr(close + 2);
  } else {
    const size_t colon = rec.server.rfind(':');
    if (colon == std::string::npos) return Error::make(prefix + "bad address");
    host = rec.server.substr(0, colon);
    port = rec.server.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error::make(prefix + ::gai_strerror(rc));
  }
  Result<std::vector<uint8_t>> frame = protocol::EncodeRequestFrame(1, protocol::BuildVPNClose(rec.sid));
  Error last = Error::make(prefix + "no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      last = Error::wrap(prefix, errnoError("socket: ", errno));
      continue;
    }
    Error err;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = errnoError("connect: ", errno);
    }
    if (!err) err = waitFor(s, POLLOUT, deadline);
    if (!err) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) err = errnoError("connect: ", soErr);
    }
    size_t sent = 0;
    while (!err && sent < frame->size()) {
      if ((err = waitFor(s, POLLOUT, deadline))) break;
      const ssize_t n = ::send(s, frame->data() + sent, frame->size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) err = errnoError("write: ", errno);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    uint8_t header[protocol::kResponseHeaderSize];
    if (!err) err = readFull(s, header, sizeof header, deadline);
    if (!err) {
      Result<protocol::ResponseHeader> h = protocol::DecodeResponseHeader(header);
      if (!h) {
        err = h.error();
      } else {
        std::vector<uint8_t> payload(h->length);
        err = readFull(s, payload.data(), payload.size(), deadline);
      }
    }
    ::close(s);
    if (!err) {
      ::freeaddrinfo(res);
      return Error();
    }
    last = Error::wrap(prefix, err);
  }
  ::freeaddrinfo(res);
  return last;
}

Result<StateLock> StateLock::take(const std::string& dir, const std::string& tunName) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoError("make state directory " + dir + ": ", errno);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errnoError("state directory " + dir + ": ", errno);
  // Its files say which routes to delete and where to send a CLOSE: only ours will do.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return Error::make("state directory " + dir +
                       " must be a directory of this user that only it may write");
  }
  const std::string path = dir + "/" + tunName + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error::make("another launcher runs for " + tunName + " (" + path + ")");
    return errnoError("lock " + path + ": ", e);
  }
  return StateLock(fd);
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vx::launch
