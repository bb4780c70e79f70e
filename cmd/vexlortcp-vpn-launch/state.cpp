#include "cmd/vexlortcp-vpn-launch/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<std::string> statusNames(const std::string& dir) {
  std::vector<std::string> out;
  const std::string here = StateFiles::forInterface(dir, "").name;  // ".net<inode>"
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  constexpr std::string_view kSuffix = ".status";
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    const std::string_view n = e->d_name;
    if (n.size() <= kSuffix.size() || n.substr(n.size() - kSuffix.size()) != kSuffix) continue;
    const std::string_view name = n.substr(0, n.size() - kSuffix.size());
    if (name.size() > here.size() && name.substr(name.size() - here.size()) == here) out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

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

Error closeSession(const client::SessionRecord& rec, std::chrono::milliseconds limit,
                   int64_t fwmark) {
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
    const unsigned mark = static_cast<unsigned>(fwmark);
    if (fwmark != 0 && ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      err = errnoError("set firewall mark: ", errno);
    }
    if (!err && ::connect(s, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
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

Error checkStateDir(const std::string& given) {
  // "dir/" and "dir" alike: a trailing slash would have the kernel follow a link.
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoError("make state directory " + dir + ": ", errno);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      return Error::make("state directory " + dir + " is not a directory (a link is not taken); "
                         "give --state-dir a directory of your own");
    }
    return errnoError("state directory " + dir + ": ", e);
  }
  struct stat st;
  const int rc = ::fstat(fd, &st);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return errnoError("state directory " + dir + ": ", e);
  if (st.st_uid != ::geteuid()) {
    // Anyone may make a name in /tmp first, to keep this launcher from starting.
    return Error::make("state directory " + dir + " belongs to another user (uid " +
                       std::to_string(st.st_uid) +
                       "), who may have made it first; give --state-dir a directory that only "
                       "you can make (or set XDG_RUNTIME_DIR)");
  }
  if ((st.st_mode & 0022) != 0) {
    return Error::make("state directory " + dir +
                       " may be written by others; make it writable by this user only, or give "
                       "--state-dir another");
  }
  return Error();
}

Result<StateLock> StateLock::take(const std::string& dir, const std::string& tunName) {
  if (Error err = checkStateDir(dir)) return err;
  const std::string path = dir + "/" + tunName + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  // A `status` or `down` that looks whether it is held holds it for a moment.
  int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  for (int i = 0; i < 5 && rc != 0 && errno == EWOULDBLOCK; ++i) {
    ::usleep(20000);
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error::make("another launcher runs for " + tunName + " (" + path + ")");
    return errnoError("lock " + path + ": ", e);
  }
  // Who holds it, for `down` and `status`.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without it the lock still holds; only down could not find the launcher to stop it.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return StateLock(fd);
}

int StateLock::holder(const std::string& dir, const std::string& tunName) {
  const std::string path = dir + "/" + tunName + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int pid = 0;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {0};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    pid = n > 0 ? std::atoi(buf) : 0;
    if (pid <= 0) pid = -1;  // held, but by whom is not written (yet)
  }
  ::close(fd);
  return pid;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vx::launch
