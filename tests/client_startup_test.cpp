// The client program's start-up: the order of its checks, their texts and statuses, and
// the early ends of a session that cannot open. No server runs here.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tun_socket_pair.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::Subprocess;
using vx::testing::TunSocketPair;

// A distinctive value that the tests search for in the client's output, to show that the token is
// never printed.
const std::string kSecret = "TopSecret-4242";

// The status stays -1 when the client could not be started or did not end in time. No test expects
// -1, so both cases fail the status check.
struct ClientRun {
  int status = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took{};
};

// Runs the client to its end and then collects its output. The binary path goes in front of the
// arguments, and keep holds the descriptor numbers handed on to Subprocess::start. The measured
// time includes starting the process, so a lower bound on it is reliable while an upper bound
// needs some slack.
ClientRun runClient(std::vector<std::string> args, std::vector<int> keep = {},
              std::chrono::milliseconds limit = 10s) {
  args.insert(args.begin(), vx::testing::clientBinary());
  const auto t0 = std::chrono::steady_clock::now();
  auto p = Subprocess::start(args, keep);
  ClientRun r;
  if (!p) return r;
  std::optional<int> st = p->wait(limit);
  r.took = std::chrono::steady_clock::now() - t0;
  r.status = st.value_or(-1);
  r.out = p->stdoutText();
  r.err = p->stderrText();
  return r;
}

// A port on loopback where nobody listens.
std::string refusedPort() { return std::to_string(vx::testing::freeTcpPort()); }

TEST(ClientStartup, ChecksInOrderWithTheirTextsAndStatuses) {
  const std::vector<std::string> base = {"--server-host", "127.0.0.1", "--token", kSecret};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Without --tun-fd or --tun-fd-socket a run that passes every earlier check ends at the
  // descriptor step, which shows that the earlier checks let it through.
  const std::string passed = "--tun-fd-socket is required on Android";
  const std::string chunks = "chunks must satisfy 32 <= min <= max <= 65535";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"--token", kSecret}, 2, "--server-host is required"},
      {{"--server-port", "0", "--token", ""}, 2, "--server-host is required"},
      {with({"--server-port", "0"}), 2, "invalid server port"},
      {with({"--server-port", "65536"}), 2, "invalid server port"},
      {with({"--server-port", "1"}), 2, passed},
      {with({"--server-port", "65535"}), 2, passed},
      {with({"--server-port", "0x35"}), 2, passed},
      {{"--server-host", "h", "--server-port", "0"}, 2, "invalid server port"},
      {{"--server-host", "h"}, 2, "--token is required"},
      {{"--server-host", "h", "--token", "", "--chunk-min", "1"}, 2, "--token is required"},
      {with({"--chunk-min", "31"}), 2, chunks},
      {with({"--chunk-max", "65536"}), 2, chunks},
      {with({"--chunk-min", "100", "--chunk-max", "99"}), 2, chunks},
      {with({"--chunk-min", "32", "--chunk-max", "32"}), 2, passed},
      {with({"--chunk-min", "31", "--vpn-ipv4", "x"}), 2, chunks},
      {with({"--chunk-start", "10"}), 2, passed},
      {with({"--chunk-start", "65536"}), 2, passed},
      {with({"--vpn-ipv4", "::ffff:10.123.0.2"}), 2, "invalid --vpn-ipv4"},
      {with({"--vpn-ipv4", "fd00::1"}), 2, "invalid --vpn-ipv4"},
      {with({"--vpn-ipv4", "10.123.0"}), 2, "invalid --vpn-ipv4"},
      {with({"--vpn-ipv4", "x", "--vpn-ipv6", "y"}), 2, "invalid --vpn-ipv4"},
      {with({"--vpn-ipv6", "10.123.0.2"}), 2, "invalid --vpn-ipv6"},
      {with({"--vpn-ipv6", "not-an-address"}), 2, "invalid --vpn-ipv6"},
      {with({"--vpn-ipv6", "::ffff:10.123.0.2"}), 2, passed},
      {with({"--vpn-ipv6", "fe80::1%eth0"}), 2, passed},
      {with({"--vpn-mtu", "500", "--chunk-timeout", "-1s", "--chunk-grow-after", "0"}), 2, passed},
      {with({"--tun-fd", "-1"}), 2, passed},
      {with({"--bogus"}), 2, "flag provided but not defined: -bogus"},
      {with({"--server-port", "fifty"}), 2, "invalid value \"fifty\" for flag -server-port: parse error"},
  };
  for (const Case& c : cases) {
    ClientRun r = runClient(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.status, c.status) << args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << args << ": the token was printed";
    if (c.firstLine == passed) {
      // Alone on Linux, the user is pointed to the program that makes the interface.
      EXPECT_NE(r.err.find("start the client through vexlortcp-vpn-launch"), std::string::npos)
          << args << "\n" << r.err;
    }
  }
}

TEST(ClientStartup, TokenFromAFile) {
  // mkstemp writes the real name over the X characters, so this has to be a writable array, and
  // the table that uses the path must be built after the call.
  char path[] = "/tmp/vexlor-token-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file ends in a newline, as an edited file would, so the accepted row also covers a token
  // line with its line end.
  const std::string line = kSecret + "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      // Accepted: the run goes on to the descriptor step.
      {{"--token-file", path}, "--tun-fd-socket is required on Android"},
      {{"--token-file", path, "--token", kSecret}, "--token and --token-file cannot be used together"},
      {{"--token-file", "/nonexistent/token"}, "--token-file: open /nonexistent/token: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--server-host", "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ClientRun r = runClient(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << "the token was printed";
  }
  ::unlink(path);
}

TEST(ClientStartup, HelpAndVersion) {
  ClientRun help = runClient({"-h", "--token", kSecret});
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"-server-host", "-server-port", "-token", "-tun-fd-socket", "-tun-fd",
                           "-vpn-ipv4", "-vpn-ipv6", "-vpn-mtu", "-chunk-max", "-chunk-min",
                           "-chunk-start", "-chunk-grow-after", "-chunk-timeout",
                           "-chunk-reconnect-every", "-chunk-adapt-log"}) {
    // The match is tied to the start of a line and to a space or newline after the name. Without
    // that ending, "-tun-fd" would be found inside "-tun-fd-socket" and a missing flag would go
    // unnoticed.
    const std::string f = std::string("\n  ") + flag;
    const bool listed = help.out.find(f + " ") != std::string::npos ||
                        help.out.find(f + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << flag;
  }
  EXPECT_NE(help.out.find("existing TUN fd for testing/non-Android use (default -1)"),
            std::string::npos);
  EXPECT_EQ(help.out.find(kSecret), std::string::npos);

  ClientRun version = runClient({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match at the very start only, which makes it a prefix test. The
  // version after the name is left open.
  EXPECT_EQ(version.out.rfind("vexlortcp-vpn-client ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
}

TEST(ClientStartup, SessionsThatCannotOpenEndWithVPNStopped) {
  TunSocketPair tun;
  const std::string port = refusedPort();
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string wantErr;  // prefix of the stderr text
    bool wantRetries;     // six connect attempts with their pauses
  };
  const Case cases[] = {
      {"MTU below 576", {"--vpn-mtu", "500"}, "VPN stopped: invalid VPN MTU\n", false},
      {"token over 4096 bytes", {"--token", std::string(4097, 't')}, "VPN stopped: token too long\n",
       false},
      {"server refuses", {}, "VPN stopped: dial tcp 127.0.0.1:" + port + ": ", true},
      {"IPv6 host gets brackets", {"--server-host", "::1"}, "VPN stopped: dial tcp [::1]:" + port + ": ",
       true},
      {"bracketed host gets a second pair", {"--server-host", "[::1]"}, "VPN stopped: dial tcp: address [[::1]]:",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--server-host", "127.0.0.1", "--server-port", port,
                                     "--token", kSecret, "--tun-fd", std::to_string(tun.client)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ClientRun r = runClient(args, {tun.client});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(c.wantErr, 0), 0u) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.wantRetries) {
      EXPECT_GE(r.took, 1050ms) << c.name;
    } else {
      EXPECT_LT(r.took, 1000ms) << c.name << ": nothing to retry";
    }
  }
}

TEST(ClientStartup, TunFdWinsOverTheHandoffSocket) {
  TunSocketPair tun;
  char dir[] = "/tmp/vexlor-startup-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tun.sock";
  auto p = Subprocess::start({vx::testing::clientBinary(), "--server-host", "127.0.0.1",
                              "--server-port", refusedPort(), "--token", kSecret, "--tun-fd",
                              std::to_string(tun.client), "--tun-fd-socket", path},
                             {tun.client});
  ASSERT_TRUE(p);
  bool sawPath = false;
  std::optional<int> st;
  for (int i = 0; i < 300 && !st; ++i) {  // about 3 s, while OPEN is retried
    struct stat sb;
    sawPath = sawPath || ::lstat(path.c_str(), &sb) == 0;
    st = p->wait(10ms);
  }
  EXPECT_EQ(st.value_or(-1), 1);
  EXPECT_FALSE(sawPath) << "the hand-off socket was opened although --tun-fd was given";
  EXPECT_EQ(p->stdoutText().find("TUNFD READY"), std::string::npos);
  ::rmdir(dir);
}

}  // namespace
