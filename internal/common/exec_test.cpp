#include "internal/common/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vx {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A pipe whose two ends are close-on-exec, as the program's own descriptors are.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs sh -c script as the options say, with standard output and error on pipes of the test.
Outcome runShell(const std::string& script, SpawnOptions o = {}) {
  Pipe out, err;
  o.stdoutFd = out.w;
  o.stderrFd = err.w;
  Result<pid_t> pid = spawnProgram("sh", {"-c", script}, o);
  out.closeWrite();
  err.closeWrite();
  Outcome r;
  if (!pid) {
    r.err = pid.error().message();
    return r;
  }
  r.out = readAll(out.r);
  r.err = readAll(err.r);
  r.status = waitChild(*pid);
  return r;
}

TEST(SpawnProgram, OutputErrorInputAndEnvironmentAsTheOptionsSay) {
  ::setenv("VX_SPAWN_KEPT", "kept", 1);
  ::setenv("VX_SPAWN_OVER", "old", 1);
  SpawnOptions o;
  o.env = {"VX_SPAWN_OVER=new", "VX_SPAWN_ADDED=a b"};
  Outcome r = runShell(
      "echo out; echo err >&2; cat; env | grep '^VX_SPAWN_' | sort", o);
  ::unsetenv("VX_SPAWN_KEPT");
  ::unsetenv("VX_SPAWN_OVER");
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  // Standard input is /dev/null: cat ends at once.
  EXPECT_EQ(r.out, "out\nVX_SPAWN_ADDED=a b\nVX_SPAWN_KEPT=kept\nVX_SPAWN_OVER=new\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(SpawnProgram, OnlyTheInheritedDescriptorsStayOpen) {
  Pipe kept, closed;
  SpawnOptions o;
  o.inherit = {kept.w};
  Outcome r = runShell("echo to-kept >&" + std::to_string(kept.w) + " && echo to-closed >&" +
                       std::to_string(closed.w),
                   o);
  // The caller's descriptor stays close-on-exec: a program started later does not get it.
  EXPECT_EQ(::fcntl(kept.w, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  kept.closeWrite();
  closed.closeWrite();
  EXPECT_EQ(readAll(kept.r), "to-kept\n");
  EXPECT_EQ(readAll(closed.r), "");
  EXPECT_NE(r.status, 0) << "the close-on-exec descriptor was open in the program";
}

TEST(SpawnProgram, SignalMaskAndDispositionsStartClean) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  // grep inherits what sh got; sh leaves both alone when it runs one command.
  Outcome r = runShell("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r.status != 0) GTEST_SKIP() << "no /proc/self/status: " << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // SIGPIPE is bit 13 of the ignored set.
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
}

TEST(SpawnProgram, AProgramThatCannotRunIsAnErrorWithItsReason) {
  char dir[] = "/tmp/vx-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string bad = std::string(dir) + "/not-a-program";
  std::ofstream(bad) << "\x01\x02 no interpreter line\n";
  ::chmod(bad.c_str(), 0755);
  Result<pid_t> pid = spawnProgram(bad, {}, SpawnOptions{});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "fork/exec " + bad + ": Exec format error");
  EXPECT_EQ(pid.error().cause().message(), "Exec format error");

  Result<pid_t> missing = spawnProgram(std::string(dir) + "/missing", {}, SpawnOptions{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "exec: \"" + std::string(dir) + "/missing\": executable file not found in $PATH");
  ::unlink(bad.c_str());
  ::rmdir(dir);
}

#if defined(__linux__)
// In a process of its own that adopts orphans (so that it can reap the program): a middle
// process starts `sleep` and ends; the program is then ended by SIGTERM only with
// endWithParent. The outcome is the exit status: 0 as expected, 1 otherwise.
int orphanOutcome(bool endWithParent) {
  ::alarm(10);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 3;
  int p[2];
  if (::pipe(p) != 0) return 3;
  const pid_t middle = ::fork();
  if (middle == 0) {
    SpawnOptions o;
    o.endWithParent = endWithParent;
    Result<pid_t> pid = spawnProgram("sleep", {"5"}, o);
    pid_t got = pid ? *pid : -1;
    (void)::write(p[1], &got, sizeof got);
    ::_exit(0);
  }
  pid_t program = -1;
  if (::read(p[0], &program, sizeof program) != sizeof program || program <= 0) return 3;
  (void)waitChild(middle);
  if (endWithParent) {
    const int st = waitChild(program);
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM ? 0 : 1;
  }
  ::usleep(300 * 1000);
  const bool alive = ::waitpid(program, nullptr, WNOHANG) == 0;
  ::kill(program, SIGKILL);
  (void)waitChild(program);
  return alive ? 0 : 1;
}

TEST(SpawnProgram, EndsWithItsParentOnlyWhenAsked) {
  for (bool endWithParent : {true, false}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(orphanOutcome(endWithParent));
    const int st = waitChild(pid);
    ASSERT_TRUE(WIFEXITED(st)) << endWithParent;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "endWithParent=" << endWithParent;
  }
}
#endif

}  // namespace
}  // namespace vx
