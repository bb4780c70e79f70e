#include "internal/common/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/common/output.h"
#include "internal/common/quote.h"

extern char** environ;

namespace vx {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because directories usually carry execute bits too.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> lookPath(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return std::nullopt;
  }
  const char* env = ::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (true) {
    size_t colon = rest.find(':');
    // With PATH "/a::/b" the elements are "/a", "" and "/b". When no colon is left, substr(0,
    // npos) takes the whole rest, and the npos test below ends the loop after it.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return strprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return strprintf("wait status %d", status);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

namespace {

[[noreturn]] void failChild(int reportFd, int err) {
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The child's side, between fork and exec: only async-signal-safe calls, on what the parent
// made beforehand. A failure is reported as its errno on reportFd.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp,
                            const int (&sources)[3], const std::vector<int>& inherit,
                            bool endWithParent, pid_t parent, int reportFd) {
  auto fail = [reportFd](int err) { failChild(reportFd, err); };
#if defined(__linux__)
  if (endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  }
#else
  (void)endWithParent;
  (void)parent;
#endif
  // Moved out of the way first, so that a source that is itself 0, 1 or 2 is not
  // overwritten before it is used.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) fail(errno);
  }
  for (int fd : inherit) {
    if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  failChild(reportFd, errno);
}

bool overridden(std::string_view entry, const std::vector<std::string>& env) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const std::string& e : env) {
    if (std::string_view(e).substr(0, e.find('=')) == name) return true;
  }
  return false;
}

}  // namespace

Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& o) {
  std::optional<std::string> path = lookPath(program);
  if (!path) return Error::make("exec: " + quote(program) + ": executable file not found in $PATH");
  const std::string what = "fork/exec " + *path + ": ";

  // Everything the child uses is made here, before the fork.
  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e, o.env)) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), o.env.begin(), o.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return errnoError(what + "open /dev/null: ", errno);
  const int sources[3] = {o.stdinFd >= 0 ? o.stdinFd : devnull, o.stdoutFd >= 0 ? o.stdoutFd : devnull,
                          o.stderrFd >= 0 ? o.stderrFd : devnull};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(devnull);
    return errnoError(what, e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    execChild(path->c_str(), argv.data(), envp.data(), sources, o.inherit, o.endWithParent, parent,
              report[1]);
  }
  const int forkErr = errno;
  ::close(report[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(report[0]);
    return errnoError(what, forkErr);
  }
  // The report pipe closes at the exec; an errno on it says why there was none.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    (void)waitChild(pid);
    return errnoError(what, childErr);
  }
  return pid;
}

Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args,
                           int outFd) {
  SpawnOptions o;
  o.stdoutFd = outFd;
  o.stderrFd = outFd;
  return spawnProgram(program, args, o);
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

namespace {

// runProgram's work: the program's output and status, with standard input from inFd (-1:
// /dev/null).
Result<std::string> runCollecting(const std::string& program, const std::vector<std::string>& args,
                                  int inFd) {
  const std::string what = program + " " + joinArgs(args);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Error::make(what + ": " + errnoError(errno).message() + ": ");
  }
  SpawnOptions o;
  o.stdinFd = inFd;
  o.stdoutFd = pipeFds[1];
  o.stderrFd = pipeFds[1];
  Result<pid_t> pid = spawnProgram(program, args, o);
  ::close(pipeFds[1]);
  if (!pid.ok()) {
    ::close(pipeFds[0]);
    // The program never ran, so there is no output to add.
    return Error::make(what + ": " + pid.error().message() + ": ");
  }
  std::string output;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = waitChild(*pid);
  if (status < 0) return Error::make(what + ": " + errnoError(errno).message() + ": " + trimSpace(output));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return Error::make(what + ": " + waitStatusText(status) + ": " + trimSpace(output));
}

}  // namespace

Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args) {
  return runCollecting(program, args, -1);
}

Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args,
                               std::string_view input) {
  // Written whole before the program starts: a pipe holds 64 KiB.
  if (input.size() > 65536) return Error::make(program + " " + joinArgs(args) + ": input too large: ");
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return Error::make(program + " " + joinArgs(args) + ": " + errnoError(errno).message() + ": ");
  }
  size_t put = 0;
  while (put < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + put, input.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  ::close(in[1]);
  Result<std::string> r = runCollecting(program, args, in[0]);
  ::close(in[0]);
  return r;
}

}  // namespace vx
