#include "cmd/vexlortcp-vpn-launch/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/exec.h"

namespace vx::launch {

Result<Child> Child::start(const Command& command) {
  const std::string what = "start " + command.path + ": ";
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errnoError(what + "pipe: ", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errnoError(what + "pipe: ", e);
  }
  SpawnOptions o;
  o.stdoutFd = out[1];
  o.stderrFd = err[1];
  o.inherit = command.inherit;
  o.env = command.env;
  o.endWithParent = true;
  Result<pid_t> pid = spawnProgram(command.path, command.args, o);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    // The system's reason where there is one ("Permission denied"), else the whole text.
    const Error reason = pid.error().cause() ? pid.error().cause() : pid.error();
    return Error::wrap(what, reason);
  }
  return Child(*pid, out[0], err[0]);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_), out_(o.out_), err_(o.err_) {
  o.pid_ = -1;
  o.out_.fd = -1;
  o.err_.fd = -1;
}

Child::~Child() {
  out_.close();
  err_.close();
}

void Child::Lines::read(const LineFn& onLine) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      onLine(line);
    }
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    if (!pending.empty()) onLine(pending);
    pending.clear();
    close();
  }
}

void Child::Lines::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<int> Child::tryReap() {
  if (!status_ && pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  }
  return status_;
}

int Child::reap() {
  if (!status_ && pid_ > 0) {
    const int st = waitChild(pid_);
    if (st >= 0) status_ = st;
  }
  return status_.value_or(-1);
}

void Child::signal(int sig) const {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

}  // namespace vx::launch
