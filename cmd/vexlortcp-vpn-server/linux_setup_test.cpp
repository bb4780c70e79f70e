// The host setup against fake programs on PATH (no root needed), and against the real
// kernel inside a private network namespace (root only; skipped otherwise).
#include "cmd/vexlortcp-vpn-server/linux_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"

// Passed to posix_spawnp in capture(), so the programs it starts inherit this process's
// environment.
extern char** environ;

namespace vx::server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than an error, so a comparison with
// "1\n" simply fails for a missing switch file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode changes. Setting the mode explicitly makes it independent of the umask.
void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// A scratch directory with fake programs, made first (or only) on PATH for one test.
class FakeBin {
 public:
  FakeBin() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vx-setup-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directory(dir_ / "bin");
    const char* path = ::getenv("PATH");
    oldPath_ = path ? path : "";
    // Kept apart from oldPath_ because an unset PATH and an empty one would both be stored as "",
    // and the destructor has to tell them apart.
    hadPath_ = path != nullptr;
  }
  ~FakeBin() {
    if (hadPath_) {
      ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // The overload with an error code does not report a failed removal by throwing, which matters
    // inside a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path bin() const { return dir_ / "bin"; }
  // All logging fakes append to this one file, so the order of calls is kept across different
  // programs as well.
  fs::path log() const { return dir_ / "calls.log"; }

  // A /bin/sh script named name in bin/. It finds its own tools whatever PATH the test set.
  void script(const std::string& name, const std::string& body) {
    // The script sets PATH itself because after useOnly() the inherited one holds only bin/, where
    // sed and grep would not be found.
    writeFile(bin() / name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", fs::perms(0755));
  }
  // A program that logs "name args..." as one line and exits 0.
  void logger(const std::string& name) { script(name, "echo \"" + name + " $*\" >> '" + log().string() + "'"); }
  // A link to the real program, for tests that run under root with the real kernel.
  void linkReal(const std::string& name) {
    std::optional<std::string> real = lookPath(name);
    ASSERT_TRUE(real) << name << " is not installed";
    fs::create_symlink(*real, bin() / name);
  }
  void useOnly() { ::setenv("PATH", bin().c_str(), 1); }
  void prepend() { ::setenv("PATH", (bin().string() + ":" + oldPath_).c_str(), 1); }

  // Gives one entry per logged line, and an empty list when no program has written the log yet. An
  // argument containing a newline would show up as two entries.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST(Run, ErrorTextNamesProgramArgumentsFailureAndTrimmedOutput) {
  FakeBin fb;
  // Only the two ends of the output are trimmed: the leading blanks and newline and the final
  // newline go, while the newline between "out line" and "err line" stays. The text also shows
  // that both output streams are collected.
  fb.script("fails", "printf '  \\n out line\\n'; echo 'err line' >&2; exit 3");
  fb.script("passes", "echo ignored; exit 0");
  // The shell kills itself, so there is no exit status and the error text names the signal
  // instead. With no arguments the joined list is empty, which leaves the blank in "dies :".
  fb.script("dies", "kill -9 $$");
  fb.useOnly();

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // empty: no error
  } cases[] = {
      {"fails", {"a", "b c"}, "fails a b c: exit status 3: out line\nerr line"},
      {"passes", {"x"}, ""},
      {"dies", {}, "dies : signal: killed: "},
      {"missing", {"link", "set"},
       "missing link set: exec: \"missing\": executable file not found in $PATH: "},
  };
  for (const auto& c : cases) {
    // A successful run is checked through the same comparison, since its Error has an empty
    // message.
    Error err = run(c.program, c.args);
    EXPECT_EQ(err.message(), c.want) << c.program;
  }
}

TEST(Run, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  FakeBin fb;
  // One argument per line, exactly as received.
  fb.script("echoargs", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + fb.log().string() + "'");
  fb.useOnly();
  // This file would appear if anything on the way expanded the "$(touch ...)" argument.
  const fs::path marker = fb.dir() / "pwned";
  // None of these contains a newline, so the one-line-per-argument log can be compared with the
  // list directly. The final empty argument must arrive too, as an empty line.
  const std::vector<std::string> args = {"$(touch " + marker.string() + ")", "a b", ";", "`id`",
                                         "|", "*", ""};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the run
  // succeeded.
  ASSERT_FALSE(run("echoargs", args));
  EXPECT_EQ(fb.calls(), args);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(LookPath, SkipsNonExecutablesAndNeverSearchesTheWorkingDirectory) {
  FakeBin fb;
  fs::create_directory(fb.dir() / "second");
  writeFile(fb.bin() / "tool", "#!/bin/sh\n", fs::perms(0644));  // not executable
  writeFile(fb.dir() / "second" / "tool", "#!/bin/sh\n", fs::perms(0755));
  ::setenv("PATH", (fb.bin().string() + "::" + (fb.dir() / "second").string()).c_str(), 1);
  // The first "tool" lacks the execute bits and the "::" leaves an empty element, so the search
  // has to pass over both before it reaches second/.
  EXPECT_EQ(lookPath("tool"), (fb.dir() / "second" / "tool").string());

  // An executable in the working directory is not found through an empty PATH element.
  writeFile(fb.dir() / "here", "#!/bin/sh\n", fs::perms(0755));
  // The working directory belongs to the whole process. It is put back before FakeBin removes the
  // directory that the test has moved into.
  fs::path old = fs::current_path();
  fs::current_path(fb.dir());
  ::setenv("PATH", ":/nonexistent:", 1);
  EXPECT_FALSE(lookPath("here"));
  fs::current_path(old);
  EXPECT_FALSE(lookPath(""));
}

// A fake iptables that keeps its rules in a file: -C succeeds when the rule is there, -A
// appends it. Every call is logged.
void fakeIptables(FakeBin& fb, const std::string& name) {
  // The file is named after the program, so the rules of iptables and ip6tables stay separate, and
  // they outlive a truncation of the call log.
  const std::string rules = (fb.dir() / (name + ".rules")).string();
  // Both -C and -A become X before the rule is stored or looked up, so "-C FORWARD -i vx0" and "-A
  // FORWARD -i vx0" both give " X FORWARD -i vx0". The blank put in front lets the pattern match
  // an operation that is the first argument. grep compares whole lines literally and also fails
  // while the rules file does not exist; a call with neither operation exits with 9.
  fb.script(name, "echo \"" + name + " $*\" >> '" + fb.log().string() + "'\n" +
                      "rule=$(echo \" $*\" | sed 's/ -[CA] / X /')\n"
                      "case \" $* \" in\n"
                      "  *' -C '*) grep -qxF -- \"$rule\" '" + rules + "' 2>/dev/null; exit $? ;;\n"
                      "  *' -A '*) echo \"$rule\" >> '" + rules + "'; exit 0 ;;\n"
                      "esac\nexit 9");
}

TEST(EnsureRule, AppendsOnlyARuleThatIsMissing) {
  FakeBin fb;
  fakeIptables(fb, "iptables");
  fb.useOnly();
  debugStats stats;
  const std::vector<std::string> check = {"-C", "FORWARD", "-i", "vx0", "-j", "ACCEPT"};
  const std::vector<std::string> add = {"-A", "FORWARD", "-i", "vx0", "-j", "ACCEPT"};
  ensureRule(&stats, "iptables", check, add);
  ensureRule(&stats, "iptables", check, add);
  // The first ensureRule finds no rule and adds it, which makes two calls. The second finds it and
  // stops after the check, which makes the third.
  EXPECT_EQ(fb.calls(), (std::vector<std::string>{
                            "iptables -C FORWARD -i vx0 -j ACCEPT",
                            "iptables -A FORWARD -i vx0 -j ACCEPT",
                            "iptables -C FORWARD -i vx0 -j ACCEPT",
                        }));
}

TEST(EnsureRule, AFailedAddIsOnlyADebugWarning) {
  FakeBin fb;
  fb.script("iptables", "case \"$1\" in -C) echo 'noise on check'; exit 1;; esac\n"
                        "echo 'iptables: Permission denied (you must be root).' >&2; exit 4");
  fb.useOnly();
  const std::vector<std::string> check = {"-t", "nat", "-C", "POSTROUTING", "-j", "MASQUERADE"};
  const std::vector<std::string> add = {"-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"};
  // ensureRule returns nothing, so the debug output is the one place where the failed add shows.
  // With debugging off the failure stays silent.
  for (bool debug : {true, false}) {
    debugStats stats;
    stats.enabled = debug;
    ::testing::internal::CaptureStdout();
    ensureRule(&stats, "iptables", check, add);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Exactly one line is expected, so any output of the preceding check would make the comparison
    // fail.
    EXPECT_EQ(out, debug ? "[DEBUG] NAT rule warning: iptables -t nat -A POSTROUTING -j "
                           "MASQUERADE: exit status 4: iptables: Permission denied (you must be "
                           "root).\n"
                         : "")
        << "debug=" << debug;
  }
}

TEST(EnableSwitch, WritesOneOnlyWhereTheSwitchIsNotOnAlready) {
  FakeBin fb;
  // With a mask of 022 a file created with 0644 keeps exactly those bits, whatever mask the test
  // was started under. The mask is process-wide and is restored at the end.
  mode_t oldMask = ::umask(022);
  const fs::path missing = fb.dir() / "missing";
  ASSERT_FALSE(enableSwitch(missing.string()));
  EXPECT_EQ(readFile(missing), "1\n");
  EXPECT_EQ(fs::status(missing).permissions(), fs::perms(0644));

  const fs::path off = fb.dir() / "off";
  writeFile(off, "0\n");
  ASSERT_FALSE(enableSwitch(off.string()));
  EXPECT_EQ(readFile(off), "1\n");

  // Already on: not opened for writing at all, so its modification time stays.
  for (const std::string on : {"1\n", "1"}) {
    const fs::path p = fb.dir() / "on";
    writeFile(p, on);
    // A day-old time makes a write visible however coarse the file system's timestamps are.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(p, old);
    ASSERT_FALSE(enableSwitch(p.string()));
    EXPECT_EQ(fs::last_write_time(p), old);
    EXPECT_EQ(readFile(p), on);
  }

  // Opening a directory for writing fails even for root, so this case does not depend on who runs
  // the test.
  EXPECT_EQ(enableSwitch(fb.dir().string()).message(),
            "open " + fb.dir().string() + ": Is a directory");
  EXPECT_EQ(enableSwitch((fb.dir() / "no" / "such").string()).message(),
            "open " + (fb.dir() / "no" / "such").string() + ": No such file or directory");
  ::umask(oldMask);
}

// setupLinuxVPN with a fake TUN device, fake programs and switch files in a scratch dir.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb.logger("ip");
    fakeIptables(fb, "iptables");
    fakeIptables(fb, "ip6tables");
    // From here on ip, iptables and ip6tables are the only programs to be found, so removing one
    // from bin/ makes it count as not installed.
    fb.useOnly();
    writeFile(v4(), "0\n");
    writeFile(v6(), "0\n");
    // Captures the fixture, so a test can set openError after SetUp and still affect the next
    // setup() call. Every call hands out the same FakeTun.
    env.openTun = [this](const std::string& name) -> Result<std::shared_ptr<TunDevice>> {
      openedName = name;
      // A default Error holds no failure, so opening succeeds unless a test has set this.
      if (openError) return openError;
      return std::static_pointer_cast<TunDevice>(tun);
    };
    env.ipv4Forwarding = v4().string();
    env.ipv6Forwarding = v6().string();
  }
  fs::path v4() const { return fb.dir() / "ip_forward"; }
  fs::path v6() const { return fb.dir() / "forwarding"; }
  Result<std::shared_ptr<TunDevice>> setup(bool autoNAT = true, int64_t mtu = 1280) {
    return setupLinuxVPN("vx0", mtu, autoNAT, &stats, env);
  }

  FakeBin fb;
  HostSetupEnv env;
  debugStats stats;
  std::shared_ptr<testutil::FakeTunDevice> tun = std::make_shared<testutil::FakeTunDevice>();
  std::string openedName;
  Error openError;
};

// The expected log of the address setup, in order. The interface is brought up last, after its MTU
// and both addresses are in place.
std::vector<std::string> ipCalls(int mtu) {
  return {
      "ip link set dev vx0 mtu " + std::to_string(mtu),
      "ip addr replace 10.123.0.1/16 dev vx0",
      "ip -6 addr replace fd7a:5665:786c:6f72::1/64 dev vx0",
      "ip link set dev vx0 up",
  };
}

// The text "tables " occurs in the log lines of both iptables and ip6tables, but not in those of
// ip.
bool anyFirewallCall(const std::vector<std::string>& calls) {
  return std::any_of(calls.begin(), calls.end(),
                     [](const std::string& c) { return c.find("tables ") != std::string::npos; });
}

// The calls expected when no rule exists yet: for each of the three rules a check followed
// directly by an add, six lines per program.
std::vector<std::string> ruleCalls(const std::string& prog, const std::string& net) {
  std::vector<std::string> out;
  for (const std::string& rule :
       {"-t nat -? POSTROUTING -s " + net + " -j MASQUERADE", std::string("-? FORWARD -i vx0 -j ACCEPT"),
        std::string("-? FORWARD -o vx0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT")}) {
    for (char op : {'C', 'A'}) {
      std::string r = rule;
      // Each rule text has a single "?", which takes the operation: "-? FORWARD -i vx0 -j ACCEPT"
      // becomes "-C FORWARD ..." and then "-A FORWARD ...".
      r[r.find('?')] = op;
      out.push_back(prog + " " + r);
    }
  }
  return out;
}

TEST_F(SetupTest, RunsEveryStepInOrderAndHandsBackAnOpenDevice) {
  Result<std::shared_ptr<TunDevice>> got = setup(true, 1400);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().get(), tun.get());
  EXPECT_FALSE(tun->isClosed());
  EXPECT_EQ(openedName, "vx0");
  std::vector<std::string> want = ipCalls(1400);
  for (auto& c : ruleCalls("iptables", "10.123.0.0/16")) want.push_back(c);
  for (auto& c : ruleCalls("ip6tables", "fd7a:5665:786c:6f72::/64")) want.push_back(c);
  EXPECT_EQ(fb.calls(), want);
  EXPECT_EQ(readFile(v4()), "1\n");
  EXPECT_EQ(readFile(v6()), "1\n");

  // A second start finds every rule and appends none.
  std::ofstream(fb.log(), std::ios::trunc).close();
  ASSERT_TRUE(setup(true, 1400).ok());
  want = ipCalls(1400);
  for (auto& c : ruleCalls("iptables", "10.123.0.0/16")) {
    if (c.find(" -C ") != std::string::npos) want.push_back(c);
  }
  for (auto& c : ruleCalls("ip6tables", "fd7a:5665:786c:6f72::/64")) {
    if (c.find(" -C ") != std::string::npos) want.push_back(c);
  }
  EXPECT_EQ(fb.calls(), want);
}

TEST_F(SetupTest, WithoutAutoNATNoFirewallProgramRunsButForwardingIsOn) {
  ASSERT_TRUE(setup(false, 1400).ok());
  EXPECT_EQ(fb.calls(), ipCalls(1400));
  EXPECT_EQ(readFile(v4()), "1\n");
  EXPECT_EQ(readFile(v6()), "1\n");
  EXPECT_FALSE(tun->isClosed());
}

TEST_F(SetupTest, AFailedOpenRunsNothing) {
  openError = Error::make("Operation not permitted");
  Result<std::shared_ptr<TunDevice>> got = setup();
  // The opener reports the bare system reason, and the setup puts the device path in front of it.
  EXPECT_EQ(got.error().message(), "open /dev/net/tun: Operation not permitted");
  EXPECT_TRUE(fb.calls().empty());
  EXPECT_EQ(readFile(v4()), "0\n");
}

TEST_F(SetupTest, AFailingIpCommandStopsTheSetupWithItsTextAndClosesTheDevice) {
  struct Case {
    std::string script;  // body of the fake ip
    std::string want;
    size_t callsMade;
  } cases[] = {
      {"", "ip link set dev vx0 mtu 1280: exec: \"ip\": executable file not found in $PATH: ", 0},
      {"echo \"ip $*\" >> '" + fb.log().string() + "'; echo 'Cannot find device \"vx0\"' >&2; exit 1",
       "ip link set dev vx0 mtu 1280: exit status 1: Cannot find device \"vx0\"", 1},
      {"echo \"ip $*\" >> '" + fb.log().string() + "'\n"
       "[ \"$1\" = -6 ] && { echo 'RTNETLINK answers: Permission denied'; exit 2; }; exit 0",
       "ip -6 addr replace fd7a:5665:786c:6f72::1/64 dev vx0: exit status 2: RTNETLINK answers: "
       "Permission denied",
       3},
  };
  for (const auto& c : cases) {
    std::ofstream(fb.log(), std::ios::trunc).close();
    fs::remove(fb.bin() / "ip");
    if (!c.script.empty()) fb.script("ip", c.script);
    tun->reopen();
    Result<std::shared_ptr<TunDevice>> got = setup();
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(tun->isClosed()) << c.want;
    EXPECT_EQ(fb.calls().size(), c.callsMade) << c.want;
    EXPECT_EQ(readFile(v4()), "0\n") << "forwarding is not reached after a failed ip step";
  }
}

TEST_F(SetupTest, AForwardingSwitchThatCannotBeWrittenFailsTheSetup) {
  const std::string bad = (fb.dir() / "no" / "switch").string();
  for (bool badV6 : {false, true}) {
    tun->reopen();
    writeFile(v4(), "0\n");
    env.ipv4Forwarding = badV6 ? v4().string() : bad;
    env.ipv6Forwarding = badV6 ? bad : v6().string();
    Result<std::shared_ptr<TunDevice>> got = setup();
    EXPECT_EQ(got.error().message(),
              std::string(badV6 ? "enable IPv6 forwarding: " : "enable IPv4 forwarding: ") +
                  "open " + bad + ": No such file or directory");
    EXPECT_TRUE(tun->isClosed());
    // IPv4 forwarding stays on when the IPv6 switch fails afterwards.
    if (badV6) {
      EXPECT_EQ(readFile(v4()), "1\n");
    }
  }
  EXPECT_FALSE(anyFirewallCall(fb.calls()));
}

TEST_F(SetupTest, MissingIptablesFailsAndClosesTheDevice) {
  fs::remove(fb.bin() / "iptables");
  Result<std::shared_ptr<TunDevice>> got = setup();
  EXPECT_EQ(got.error().message(),
            "iptables not found; install iptables or start with --auto-nat=false and configure NAT "
            "yourself");
  EXPECT_TRUE(tun->isClosed());
  EXPECT_EQ(readFile(v4()), "1\n");
  EXPECT_EQ(fb.calls(), ipCalls(1280));
}

TEST_F(SetupTest, MissingIp6tablesIsADebugWarningAndTheSetupSucceeds) {
  fs::remove(fb.bin() / "ip6tables");
  for (bool debug : {true, false}) {
    stats.enabled = debug;
    ::testing::internal::CaptureStdout();
    Result<std::shared_ptr<TunDevice>> got = setup();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(tun->isClosed());
    EXPECT_EQ(out, debug ? "[DEBUG] WARNING: ip6tables not found; IPv6 Internet access needs manual "
                           "routing/NAT\n"
                         : "");
  }
  for (const auto& c : fb.calls()) EXPECT_EQ(c.find("ip6tables"), std::string::npos) << c;
  EXPECT_TRUE(anyFirewallCall(fb.calls())) << "the IPv4 rules are still ensured";
}

// ---- The real kernel, as root, in a network namespace of the test's own ----

// Output and exit status of a program (started without a shell).
std::pair<int, std::string> capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copies made by dup2
  // on 1 and 2 do not carry the flag and stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const characters, so the arguments are copied. The copy
  // must outlive the call and not change while args points into it.
  std::vector<std::string> store = argv;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading ends when the last write end closes, which is why the parent closes its own first.
  // Draining the pipe before waitpid keeps a program with much output from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Without a started child pid is not set, so this has to return before waitpid.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, which callers treat like any other nonzero status.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Compares whole lines, so a rule with an extra match or a different target is not counted.
int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += (l == line);
  return n;
}

// Runs body in a child process that has a fresh network namespace of its own, so nothing
// reaches the host's interfaces, switches or firewall. The body returns failures as text
// (empty: passed); "SKIP..." skips.
void inPrivateNetns(const std::function<std::string()>& body) {
  // GTEST_SKIP returns from this helper, not from the test that called it, so tests do all their
  // work inside body.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace is changed in a child because unshare acts on the calling process, and the test
  // program has to stay in its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNET) != 0) {
      report = "SKIP: cannot make a network namespace";
    } else {
      // An exception must not leave this block, or the child would unwind into its copy of the
      // test runner.
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      }
    }
    // Test results recorded in the child would vanish with it, so the outcome travels as text
    // through the pipe. _exit then ends the child without flushing output buffers copied from the
    // parent.
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crashed child may leave an empty report, which would read as a pass, so its exit status is
  // checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// The switches under /proc/sys/net belong to a network namespace, so called from body this reads
// the private one's values.
std::string readSwitch(const std::string& path) { return readFile(path); }

// Failures collected as text, one line each.
struct Checks {
  // Stays empty while every check passes, which is what inPrivateNetns takes as success. Unlike an
  // assertion, a failed check does not stop the body.
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

TEST(RealHost, SetupTwiceInAPrivateNamespaceLeavesEveryRuleOnce) {
  inPrivateNetns([]() -> std::string {
    Checks c;
    if (!lookPath("iptables") || !lookPath("ip6tables")) return "SKIP: iptables not installed";
    debugStats stats;
    // The second round meets the firewall rules left by the first, though the interface has gone
    // in between, so it shows that a restart adds no duplicates.
    for (int round = 0; round < 2; ++round) {
      Result<std::shared_ptr<TunDevice>> got = setupLinuxVPN("vxsetup0", 1400, true, &stats);
      if (!got.ok()) return "setup failed: " + got.error().message();
      auto [rc, link] = capture({"ip", "-o", "link", "show", "dev", "vxsetup0"});
      // The comma in ",UP" ties the match to the flag itself, as "LOWER_UP" in the same list does
      // not contain it.
      c.expect(rc == 0 && link.find("mtu 1400") != std::string::npos &&
                   link.find(",UP") != std::string::npos,
               "link: " + link);
      auto [rc4, a4] = capture({"ip", "-o", "-4", "addr", "show", "dev", "vxsetup0"});
      c.expect(a4.find("inet 10.123.0.1/16") != std::string::npos, "IPv4 address: " + a4);
      auto [rc6, a6] = capture({"ip", "-o", "-6", "addr", "show", "dev", "vxsetup0"});
      c.expect(a6.find("inet6 fd7a:5665:786c:6f72::1/64") != std::string::npos, "IPv6 address: " + a6);
      c.expect(readSwitch("/proc/sys/net/ipv4/ip_forward") == "1\n", "IPv4 forwarding off");
      c.expect(readSwitch("/proc/sys/net/ipv6/conf/all/forwarding") == "1\n", "IPv6 forwarding off");
      for (const auto& [prog, net] : {std::pair<std::string, std::string>{"iptables", "10.123.0.0/16"},
                                      {"ip6tables", "fd7a:5665:786c:6f72::/64"}}) {
        auto [rn, nat] = capture({prog, "-t", "nat", "-S", "POSTROUTING"});
        // With -S the rules are listed in the form of -A commands. A count of exactly 1 catches a
        // missing rule as well as a doubled one.
        c.expect(countLines(nat, "-A POSTROUTING -s " + net + " -j MASQUERADE") == 1,
                 prog + " nat round " + std::to_string(round) + ":\n" + nat);
        auto [rf, fwd] = capture({prog, "-S", "FORWARD"});
        c.expect(countLines(fwd, "-A FORWARD -i vxsetup0 -j ACCEPT") == 1 &&
                     countLines(fwd, "-A FORWARD -o vxsetup0 -m conntrack --ctstate "
                                     "RELATED,ESTABLISHED -j ACCEPT") == 1,
                 prog + " forward round " + std::to_string(round) + ":\n" + fwd);
      }
      got.value()->close();
      // Not persistent: closing the device takes the interface away.
      c.expect(capture({"ip", "link", "show", "dev", "vxsetup0"}).first != 0, "interface left behind");
    }
    return c.failures;
  });
}

// The descriptor that the directory iterator itself holds is counted too. It is there in each
// call, so two results can still be compared.
int openDescriptors() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(RealHost, OpenTunOnABusyInterfaceFailsWithTheSystemReasonAndLeaksNothing) {
  inPrivateNetns([]() -> std::string {
    Checks c;
    Result<std::shared_ptr<TunDevice>> first = openTun("vxbusy0");
    if (!first.ok()) return "first open: " + first.error().message();
    // Counted while the first device is open, so the number must be the same again after the
    // failed second attempt.
    int before = openDescriptors();
    Result<std::shared_ptr<TunDevice>> second = openTun("vxbusy0");
    c.expect(!second.ok() && second.error().message() == "Device or resource busy",
             "second open: " + (second.ok() ? std::string("succeeded") : second.error().message()));
    c.expect(openDescriptors() == before, "descriptor leaked");
    // The descriptor is close-on-exec, so the programs that the setup starts do not hold it.
    first.value()->close();
    return c.failures;
  });
}

TEST(RealHost, FailuresAfterOpeningRemoveTheInterface) {
  inPrivateNetns([]() -> std::string {
    Checks c;
    debugStats stats;
    // A new namespace may inherit forwarding from the host; start from off.
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "0\n";
    // The kernel expands %d, so the ip commands do not find the requested name.
    Result<std::shared_ptr<TunDevice>> got = setupLinuxVPN("vxpat%d", 1280, false, &stats);
    const std::string want = "ip link set dev vxpat%d mtu 1280: exit status 1: ";
    // Only the start is compared, because what follows is the ip program's own wording.
    c.expect(!got.ok() && got.error().message().rfind(want, 0) == 0,
             "pattern name: " + got.error().message());
    // The kernel turns "vxpat%d" into the first free name, vxpat0 in a fresh namespace, so that is
    // the interface to look for.
    c.expect(capture({"ip", "link", "show", "dev", "vxpat0"}).first != 0, "vxpat0 left behind");

    // IPv6 switched off for new interfaces: the setup stops at the IPv6 address.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    got = setupLinuxVPN("vxnov6", 1280, true, &stats);
    // The exit status is left open here; what matters is that this command is the one that failed.
    const std::string want6 = "ip -6 addr replace fd7a:5665:786c:6f72::1/64 dev vxnov6: exit status ";
    c.expect(!got.ok() && got.error().message().rfind(want6, 0) == 0, "no IPv6: " + got.error().message());
    c.expect(capture({"ip", "link", "show", "dev", "vxnov6"}).first != 0, "vxnov6 left behind");
    // The switches come after all ip commands, so a failure at the IPv6 address must leave the
    // value written at the start.
    c.expect(readSwitch("/proc/sys/net/ipv4/ip_forward") == "0\n", "forwarding switched on too early");
    return c.failures;
  });
}

}  // namespace
}  // namespace vx::server
