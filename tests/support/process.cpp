#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vx::testing {

std::unique_ptr<Subprocess> Subprocess::start(std::vector<std::string> argv,
                                              std::vector<int> keepFds) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of programs executed later. The copies dup2 makes as 1 and 2 do
  // not inherit the flag, so they survive execv.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return nullptr;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until execv. Building the
  // array before fork spares the child any allocation.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Close everything above stderr except the descriptors the test hands over.
    int maxFd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
    // sysconf gives -1 when there is no fixed limit, and a raised limit could make the close loop
    // very long.
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    for (int fd = 3; fd < maxFd; ++fd) {
      if (std::find(keepFds.begin(), keepFds.end(), fd) == keepFds.end()) ::close(fd);
    }
    for (int fd : keepFds) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    // Reached only when execv fails. The message lands in the captured stderr, and _exit skips the
    // exit handlers and stdio buffers inherited from the test process.
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends had to be closed first: a copy left open here would keep the readers
  // from ever seeing end of file.
  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->out_.fd = outPipe[0];
  p->err_.fd = errPipe[0];
  p->out_.reader = std::thread([raw = p.get()] { raw->readLoop(&raw->out_); });
  p->err_.reader = std::thread([raw = p.get()] { raw->readLoop(&raw->err_); });
  return p;
}

void Subprocess::readLoop(Stream* s) {
  char buf[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [s] { return !s->paused; });
    }
    ssize_t n = ::read(s->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      s->closed = true;
      cv_.notify_all();
      return;
    }
    s->text.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

Subprocess::~Subprocess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  joinReaders();
}

void Subprocess::joinReaders() {
  pauseStdout(false);
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) {
      // Grandchildren may still hold the pipe; do not wait for them forever.
      std::unique_lock<std::mutex> lock(mu_);
      bool done = cv_.wait_for(lock, std::chrono::seconds(5), [s] { return s->closed; });
      lock.unlock();
      if (done) {
        s->reader.join();
      } else {
        s->reader.detach();
      }
    }
    if (s->fd >= 0 && s->closed) {
      ::close(s->fd);
      s->fd = -1;
    }
  }
}

std::optional<std::string> Subprocess::waitForLine(Stream& s, std::string_view needle,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t start = 0;
    while (start < s.text.size()) {
      size_t nl = s.text.find('\n', start);
      // With "ready\npor" in the buffer only "ready" is examined; "por" is looked at again once
      // its line feed has arrived.
      if (nl == std::string::npos) break;  // only whole lines count
      std::string_view line(s.text.data() + start, nl - start);
      if (line.find(needle) != std::string_view::npos) return std::string(line);
      start = nl + 1;
    }
    // Checked after the scan, so the last lines of a child that has already exited are still
    // found.
    if (s.closed) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Subprocess::waitForStdoutLine(std::string_view needle,
                                                         std::chrono::milliseconds timeout) {
  return waitForLine(out_, needle, timeout);
}

std::optional<std::string> Subprocess::waitForStderrLine(std::string_view needle,
                                                         std::chrono::milliseconds timeout) {
  return waitForLine(err_, needle, timeout);
}

void Subprocess::pauseStdout(bool paused) {
  std::lock_guard<std::mutex> lock(mu_);
  out_.paused = paused;
  cv_.notify_all();
}

void Subprocess::signal(int sig) {
  // After reaping, the kernel may give the same pid to another process, so nothing is sent any
  // more.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // waitpid has no time limit of its own, hence the non-blocking call repeated every 5 ms.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::stdoutText() {
  // Output may still sit in the pipe when the child is reaped, so the readers get time to drain it
  // first.
  if (status_) joinReaders();
  std::lock_guard<std::mutex> lock(mu_);
  return out_.text;
}

std::string Subprocess::stderrText() {
  if (status_) joinReaders();
  std::lock_guard<std::mutex> lock(mu_);
  return err_.text;
}

uint16_t freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. A return of 0 means
  // failure.
  a.sin_port = 0;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// VEXLOR_TEST_SERVER_BIN: another build of the server (an earlier one, to measure a figure
// before and after a change with the same test).
std::string serverBinary() {
  const char* other = std::getenv("VEXLOR_TEST_SERVER_BIN");
  return other != nullptr && *other != '\0' ? other : VEXLOR_SERVER_BIN;
}
std::string clientBinary() { return VEXLOR_CLIENT_BIN; }
std::string binDir() { return VEXLOR_BIN_DIR; }

RunningServer startServer(std::vector<std::string> args) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = freeTcpPort();
    if (port == 0) continue;
    std::vector<std::string> argv{serverBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port=" + std::to_string(port));
    RunningServer s;
    s.proc = Subprocess::start(argv);
    if (!s.proc) return {};
    s.port = port;
    if (s.proc->waitForStdoutLine("chunk_max=", std::chrono::seconds(10))) return s;
    // Another process took the port between the probe and the server's bind: try again.
    const std::optional<int> status = s.proc->wait(std::chrono::seconds(5));
    // Only an address conflict earns another attempt. The wait above comes first because a stored
    // status makes stderrText() let the reader finish before the message is searched.
    if (!status || s.proc->stderrText().find("Address already in use") == std::string::npos) {
      return {};
    }
  }
  return {};
}

std::optional<std::string> waitForStdoutAfter(Subprocess& p, size_t from, std::string_view needle,
                                              std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = p.stdoutText();
    size_t start = std::min(from, text.size());
    // Begin at a line start so a line that straddles `from` is not taken in part.
    if (start > 0 && text[start - 1] != '\n') {
      const size_t nl = text.find('\n', start);
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      const std::string_view line(text.data() + start, nl - start);
      if (line.find(needle) != std::string_view::npos) return std::string(line);
      start = nl + 1;
    }
    // Tested after the scan, so even a zero timeout searches the text once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vx::testing
