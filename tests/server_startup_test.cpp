// The server program's start-up and stop: flag checks and their statuses, the banner,
// listening (wildcard hosts on both address families, listen errors), the host setup
// failing without mock-echo, the open-files limit, --version and the stop signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;


// The line feed that ends the text adds no empty last element: "a\nb\n" gives two lines. Empty
// text gives an empty vector, so callers check the size before they index.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A non-VPN request answered: the connection is served by a connection service.
bool served(const std::string& host, uint16_t port) {
  auto c = VpnTestClient::connect(host, port);
  if (!c) return false;
  // These bytes are no VPN command, so the expected answer is an error reply. The matching ID 77
  // shows that it answers this request.
  const Bytes junk{'G', 'E', 'T'};
  auto r = c->call(77, junk);
  return r && r->requestID == 77 && r->isError();
}

// One row of the table below: the flags to start with and how the run must end.
struct CheckCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores only.
  const char* name;
  std::vector<std::string> args;  // --mock-echo is always added, and a free port
  int status;
  std::string stderrFirstLine;  // the first line of standard error, exactly
  // Texts that must not occur anywhere in standard error. They show that a check which comes later
  // did not report as well.
  std::vector<std::string> stderrLacks;
};

// The plain TEST cases further down share this suite name but not this class. The parameterized
// ones are registered as Table/StartupCheck, so the two groups do not collide.
class StartupCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartupCheck, EndsWithItsLineAndStatusBeforeServing) {
  const CheckCase& c = GetParam();
  std::vector<std::string> argv{serverBinary(), "--mock-echo"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const uint16_t port = freeTcpPort();
  // rfind with position 0 can match only at the start of the argument, so this is a prefix test:
  // "--port=65536" counts as a given port.
  const bool portGiven = std::any_of(c.args.begin(), c.args.end(),
                                     [](const std::string& a) { return a.rfind("--port", 0) == 0; });
  // A free port keeps a server that gets past its checks by mistake from failing on a port in use,
  // which would blur the result.
  if (!portGiven) argv.push_back("--port=" + std::to_string(port));
  auto p = Subprocess::start(argv);
  ASSERT_TRUE(p);
  // An empty result means the server was still running after ten seconds. It is tested first,
  // because the status is dereferenced below.
  const std::optional<int> status = p->wait(10s);
  ASSERT_TRUE(status) << "the server did not stop";
  EXPECT_EQ(*status, c.status);
  const std::string err = p->stderrText();
  const std::vector<std::string> errLines = lines(err);
  // Guards the index in the next check. Only the first line is compared exactly, since a usage
  // text may follow it.
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines[0], c.stderrFirstLine);
  for (const std::string& lack : c.stderrLacks) EXPECT_EQ(err.find(lack), std::string::npos) << lack;
  // Nothing was served: no banner, and the token never shows.
  EXPECT_EQ(p->stdoutText().find("listening on"), std::string::npos);
  EXPECT_EQ(err.find(kTestToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupCheck,
    ::testing::Values(
        CheckCase{"chunk_max_31", {kTestTokenArg, "--chunk-max=31"}, 2, "--chunk-max must be 32-65535", {}},
        CheckCase{"chunk_max_65536", {kTestTokenArg, "--chunk-max=65536"}, 2, "--chunk-max must be 32-65535", {}},
        CheckCase{"mtu_575", {kTestTokenArg, "--mtu=575"}, 2, "--mtu must be 576-9000", {}},
        CheckCase{"mtu_9001", {kTestTokenArg, "--mtu=9001"}, 2, "--mtu must be 576-9000", {}},
        CheckCase{"chunk_max_before_mtu", {kTestTokenArg, "--chunk-max=31", "--mtu=575"}, 2,
                  "--chunk-max must be 32-65535", {"--mtu"}},
        CheckCase{"mtu_before_token", {"--mtu=9001"}, 2, "--mtu must be 576-9000", {"--token"}},
        CheckCase{"no_token", {}, 2, "--token is required", {}},
        CheckCase{"empty_token", {"--token="}, 2, "--token is required", {}},
        CheckCase{"token_before_max_connections", {"--max-connections=-1"}, 2,
                  "--token is required", {"--max-connections must"}},
        CheckCase{"negative_max_connections", {kTestTokenArg, "--max-connections=-1"}, 2,
                  "--max-connections must be 0 or more", {}},
        CheckCase{"undefined_flag", {kTestTokenArg, "--no-such-flag"}, 2,
                  "flag provided but not defined: -no-such-flag", {}},
        CheckCase{"port_65536", {kTestTokenArg, "--port=65536"}, 1,
                  "listen tcp 0.0.0.0:65536: invalid port", {}},
        CheckCase{"port_negative", {kTestTokenArg, "--port=-1"}, 1, "listen tcp 0.0.0.0:-1: invalid port", {}},
        CheckCase{"port_on_ipv4_host", {kTestTokenArg, "--host=127.0.0.1", "--port=70000"}, 1,
                  "listen tcp 127.0.0.1:70000: invalid port", {}}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Takes the same path as the no_token row, but looks at the usage text that follows the error
// line.
TEST(StartupCheck, EmptyTokenPrintsTheUsageWithoutAnySecret) {
  auto p = Subprocess::start({serverBinary(), "--mock-echo"});
  ASSERT_TRUE(p);
  // The wait yields an optional, and an empty one never equals 2, so a server that hangs fails
  // here too.
  ASSERT_EQ(p->wait(10s), 2);
  const std::string err = p->stderrText();
  EXPECT_NE(err.find("Usage of vexlortcp-vpn-server"), std::string::npos);
  for (const char* flag : {"-host", "-port", "-token", "-max-connections", "-chunk-max",
                           "-vpn-buffered-packets", "-poll-wait", "-session-timeout", "-tun",
                           "-mtu", "-auto-nat", "-allow-private", "-mock-echo", "-debug",
                           "-debug-packets", "-debug-stats-interval"}) {
    // The two spaces are part of the search, so a flag has to appear as an indented entry and not
    // just inside a sentence.
    EXPECT_NE(err.find(std::string("  ") + flag), std::string::npos) << flag;
  }
}

TEST(StartupCheck, UsageErrorNeverShowsTheGivenToken) {
  auto p = Subprocess::start({serverBinary(), kTestTokenArg, "--bogus"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(10s), 2);
  EXPECT_NE(p->stderrText().find("-token"), std::string::npos);
  EXPECT_EQ(p->stderrText().find(kTestToken), std::string::npos);
}

TEST(StartupCheck, BracketedHostFailsToListen) {
  auto p = Subprocess::start({serverBinary(), "--mock-echo", kTestTokenArg, "--host=[::1]",
                              "--port=" + std::to_string(freeTcpPort())});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->stderrText().rfind("listen tcp [[::1]]:", 0), 0u) << p->stderrText();
}

TEST(StartupCheck, PortInUseNamesTheAddressTried) {
  // Hold a port with a listening socket of our own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  auto p = Subprocess::start(
      {serverBinary(), "--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--port=" + port});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(10s), 1);
  EXPECT_EQ(p->stderrText(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use\n");
  ::close(fd);
}

TEST(StartupCheck, EdgeValuesAreAccepted) {
  for (const auto& [chunk, mtu] : {std::pair{"32", "576"}, std::pair{"65535", "9000"}}) {
    RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                   std::string("--chunk-max=") + chunk, std::string("--mtu=") + mtu});
    ASSERT_TRUE(s) << chunk << " " << mtu;
    EXPECT_TRUE(s.proc->waitForStdoutLine(std::string("chunk_max=") + chunk + " ", 1s));
    // Served, so the signal watcher is in place: the banner comes before it.
    EXPECT_TRUE(served("127.0.0.1", s.port));
    s.proc->signal(SIGTERM);
    EXPECT_EQ(s.proc->wait(5s), 0);
  }
}

// Neither a token nor mock-echo is given, so status 0 shows that the version is handled before the
// required settings are checked.
TEST(Version, PrintsNameAndVersionWithoutOtherSettings) {
  auto p = Subprocess::start({serverBinary(), "--version"});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(5s), 0);
  const std::vector<std::string> out = lines(p->stdoutText());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind("vexlortcp-vpn-server ", 0), 0u);
  // Something must follow the name, but its value is left open, so a new version number does not
  // break the test.
  EXPECT_GT(out[0].size(), std::string("vexlortcp-vpn-server ").size());
  EXPECT_EQ(p->stderrText(), "");
}

TEST(Banner, ThreeLinesInOrder) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg});
  ASSERT_TRUE(s);
  const std::vector<std::string> out = lines(s.proc->stdoutText());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "VexlorTCP VPN server listening on 0.0.0.0:" + std::to_string(s.port));
  EXPECT_EQ(out[1], "mode=mock-echo (no Internet forwarding)");
  EXPECT_EQ(out[2], "chunk_max=65535 poll_wait=100ms buffered_packets=2048");
  EXPECT_EQ(s.proc->stdoutText().find(kTestToken), std::string::npos);
}

TEST(Banner, ShowsTheSettingsGiven) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--chunk-max=1000",
                                 "--poll-wait=1m30s", "--vpn-buffered-packets=7", "--mtu=1400"});
  ASSERT_TRUE(s);
  const std::vector<std::string> out = lines(s.proc->stdoutText());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "VexlorTCP VPN server listening on 127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(out[2], "chunk_max=1000 poll_wait=1m30s buffered_packets=7");
}

// One wildcard spelling and how the banner writes it.
struct HostCase {
  const char* name;
  const char* host;
  const char* shownAs;  // the banner's address before ":port"
};

class WildcardHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(WildcardHost, ServesIPv4AndIPv6Clients) {
  const HostCase& c = GetParam();
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, std::string("--host=") + c.host});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.proc->waitForStdoutLine(
      std::string("VexlorTCP VPN server listening on ") + c.shownAs + ":" + std::to_string(s.port), 1s));
  EXPECT_TRUE(served("127.0.0.1", s.port));
  if (ipv6LoopbackAvailable()) {
    EXPECT_TRUE(served("::1", s.port));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WildcardHost,
                         ::testing::Values(HostCase{"default", "0.0.0.0", "0.0.0.0"},
                                           HostCase{"ipv6_any", "::", "[::]"},
                                           HostCase{"empty", "", ""}),
                         [](const ::testing::TestParamInfo<HostCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(ListenHost, AnAddressLiteralListensOnThatAddressOnly) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(served("127.0.0.1", s.port));
  if (ipv6LoopbackAvailable()) {
    EXPECT_FALSE(VpnTestClient::connect("::1", s.port, 2s));
  }
}

TEST(ListenHost, IPv6LiteralIsBracketedInTheBanner) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=::1"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.proc->waitForStdoutLine(
      "VexlorTCP VPN server listening on [::1]:" + std::to_string(s.port), 1s));
  EXPECT_TRUE(served("::1", s.port));
}

TEST(ListenHost, ANameIsResolved) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=localhost"});
  ASSERT_TRUE(s);
  // The first result of the lookup may be either loopback address.
  const bool v4 = served("127.0.0.1", s.port);
  const bool v6 = ipv6LoopbackAvailable() && served("::1", s.port);
  EXPECT_TRUE(v4 || v6);
}

TEST(HostSetup, FailureWithoutMockEchoEndsWithStatusOne) {
  // A name the kernel refuses ("/" is not allowed in interface names), so the setup fails at
  // its first step whether or not this runs with network privileges. As root it also runs
  // in a network namespace of its own, so even a setup that went further could not change
  // this host.
  std::vector<std::string> argv;
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    auto probe = Subprocess::start({"/usr/bin/unshare", "--net", "/bin/true"});
    if (probe && probe->wait(5s) == 0) argv = {"/usr/bin/unshare", "--net"};
  }
  argv.insert(argv.end(), {serverBinary(), kTestTokenArg, "--tun=bad/name",
                           "--port=" + std::to_string(freeTcpPort())});
  auto p = Subprocess::start(argv);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait(30s), 1);
  EXPECT_EQ(p->stderrText().rfind("VPN setup failed: ", 0), 0u) << p->stderrText();
  EXPECT_EQ(p->stdoutText().find("listening on"), std::string::npos);
}

// The soft limit of open descriptors, as /proc shows it for a process.
std::optional<long> softOpenFiles(pid_t pid) {
  // If the process is gone the file does not open, the loop never runs and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // The label contains spaces itself, so it is cut off before reading. The first number after
      // it is the soft limit and the second the hard one. A limit shown as "unlimited" is no
      // number and leads to the empty result.
      std::istringstream f(line.substr(std::string("Max open files").size()));
      long soft = 0;
      if (f >> soft) return soft;
    }
  }
  return std::nullopt;
}

TEST(OpenFiles, SoftLimitIsRaisedToTheHardLimit) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  const uint16_t port = freeTcpPort();
  auto p = Subprocess::start({"/usr/bin/prlimit", "--nofile=256:1024", "--", serverBinary(),
                              "--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                              "--port=" + std::to_string(port)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForStdoutLine("chunk_max=", 10s)) << p->stderrText();
  EXPECT_EQ(softOpenFiles(p->pid()), 1024);
}

// A signal and the name its test gets.
struct StopCase {
  const char* name;
  int sig;
};

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, PrintsTheStoppingLineAndEndsWithZero) {
  // A long poll is waiting when the signal comes: the stop does not wait for it.
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--poll-wait=30s"});
  ASSERT_TRUE(s);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);
  const SessionID sid = newSessionID();
  auto opened = c->call(1, openMsg(sid, kTestToken));
  ASSERT_TRUE(opened && openedLimit(*opened));
  ASSERT_TRUE(c->sendRequest(2, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500)));
  std::this_thread::sleep_for(100ms);  // let the pull start waiting

  const auto start = std::chrono::steady_clock::now();
  s.proc->signal(GetParam().sig);
  EXPECT_EQ(s.proc->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const std::vector<std::string> out = lines(s.proc->stdoutText());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Stopping VexlorTCP VPN server...");
  EXPECT_EQ(s.proc->stderrText(), "");
}

TEST_P(StopSignal, RightAfterTheBannerIsACleanStopToo) {
  // The signal as soon as the banner is complete, as a supervisor that starts and stops at
  // once sends it. The server used to catch signals only a few steps later.
  for (int round = 0; round < 10; ++round) {
    RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
    ASSERT_TRUE(s);
    s.proc->signal(GetParam().sig);
    ASSERT_EQ(s.proc->wait(5s), 0) << "round " << round;
    EXPECT_EQ(lines(s.proc->stdoutText()).back(), "Stopping VexlorTCP VPN server...");
  }
}

// Both signals must lead to the same orderly stop with status 0, not to an end by the signal
// itself.
INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace vx::testing
