// A tunnel's configuration file: its lines as keys of the two flag tables, and the checks of
// the command line it stands for, each error with its line.
#include "cmd/vexlortcp-vpn-launch/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/vexlortcp-vpn-launch/options.h"

namespace vx::launch {
namespace {

namespace fs = std::filesystem;

std::string problems(const ParsedConfig& c) {
  std::string out;
  for (const ConfigProblem& p : c.problems) out += formatProblem("f", p) + "\n";
  return out;
}

TEST(ParseConfig, KeysValuesCommentsAndEveryBadLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;  // key, values
    std::string problems;
  };
  const Case cases[] = {
      {"keys of both tables, comments, blanks, CRLF, any case",
       "# home\n\n  Server-Host = 198.19.0.2   # the far end\r\nroute-default=true\n"
       "DNS = 10.0.0.53, 10.0.0.54 \nroute = 198.51.100.0/24\nroute = 2001:db8::/32 203.0.113.0/24\n"
       "token = a#b\n",
       {{"server-host", {"198.19.0.2"}},
        {"route-default", {"true"}},
        {"dns", {"10.0.0.53", "10.0.0.54"}},
        {"route", {"198.51.100.0/24"}},
        {"route", {"2001:db8::/32", "203.0.113.0/24"}},
        {"token", {"a#b"}}},
       ""},
      {"every problem, each with its line",
       "sever-host = x\nroute-default = yes please\nserver-port = 5x\nno equals sign\n= 3\n"
       "server-host = a\nserver-host = b\ntun-fd = 3\nversion = true\ndns =\nchunk-timeout = 3 s\n",
       {{"server-host", {"a"}}},
       "f:1: unknown key \"sever-host\" (keys are the long flag names of the launcher and the client)\n"
       "f:2: invalid boolean value \"yes please\" for -route-default: parse error\n"
       "f:3: invalid value \"5x\" for flag -server-port: parse error\n"
       "f:4: want key = value, found \"no equals sign\"\n"
       "f:5: a key is missing before \"=\"\n"
       "f:7: server-host given again (first on line 6)\n"
       "f:8: tun-fd is not a setting of a file (the launcher sets it itself)\n"
       "f:9: version is not a setting of a file (the launcher sets it itself)\n"
       "f:10: dns needs a value\n"
       "f:11: invalid value \"3 s\" for flag -chunk-timeout: time: unknown unit \" s\" in duration \"3 s\"\n"},
  };
  for (const Case& c : cases) {
    const ParsedConfig got = parseConfig(c.text, configVocabulary());
    EXPECT_EQ(problems(got), c.problems) << c.name;
    ASSERT_EQ(got.lines.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(got.lines[i].key, c.lines[i].first) << c.name;
      EXPECT_EQ(got.lines[i].values, c.lines[i].second) << c.name;
    }
  }
}

// The file as a command line: the launcher's keys before "--", the client's after, the
// token kept off it.
TEST(ConfigCommandLine, LauncherKeysFirstClientKeysAfterTheTokenApart) {
  const ParsedConfig c = parseConfig(
      "server-host = h\nroute = 198.51.100.0/24 203.0.113.0/24\ntoken = s3cret\nbulk = false\n",
      configVocabulary());
  ASSERT_TRUE(c.problems.empty()) << problems(c);
  const ConfigCommandLine cl = configCommandLine(c);
  EXPECT_EQ(cl.args, (std::vector<std::string>{"--route=198.51.100.0/24", "--route=203.0.113.0/24", "--",
                                               "--server-host=h", "--bulk=false"}));
  EXPECT_EQ(cl.lineOf, (std::vector<int>{2, 2, 0, 1, 4}));
  EXPECT_EQ(cl.token, "s3cret");
  EXPECT_EQ(cl.tokenLine, 3);
}

// The checks of the whole command line, from the client's and the launcher's, named by the
// lines that cause them; nothing is made meanwhile (these run no program).
TEST(ReadLaunchConfig, ChecksEverythingAndNamesTheLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: it runs
  };
  const std::string base = "client = /bin/true\nserver-host = 198.19.0.2\n";
  const Case cases[] = {
      {"runs", base + "token = t\nroute-default = true\ndns = 10.0.0.53\n", ""},
      {"a pin typo", base + "token = t\ntls = true\ntls-pin = 12zz\n",
       "f:5: --tls-pin: "},
      {"a pin without TLS", base + "token = t\ntls-pin = " + std::string(64, 'a') + "\n",
       "f:4: --tls-ca, --tls-server-name and --tls-pin need --tls\n"},
      {"no server", "client = /bin/true\ntoken = t\n", "f: --server-host is required\n"},
      {"no token", base, "f: --token is required\n"},
      {"two tokens", base + "token = t\ntoken-file = /etc/hostname\n",
       "f:3: --token and --token-file cannot be used together\n"
       "f:4: --token and --token-file cannot be used together\n"},
      {"a bad network, and later a bad pin", base + "token = t\nroute = 198.51.100.0/33\ntls = true\ntls-pin = x\n",
       "f:4: invalid network \"198.51.100.0/33\"; want ADDRESS/PREFIX\n"},
      {"a bad resolver", base + "token = t\ndns = 10.0.0.300\n",
       "f:4: invalid --dns \"10.0.0.300\"; want an IPv4 or IPv6 address\n"},
      {"the default route without a server", "client = /bin/true\ntoken = t\nroute-default = true\n",
       "f:3: --route-default needs the client's --server-host\n"},
      {"chunks", base + "token = t\nchunk-min = 100\nchunk-max = 99\n",
       "f:4: chunks must satisfy 32 <= min <= max <= 65535\nf:5: chunks must satisfy 32 <= min <= max <= 65535\n"},
      {"a client that is not there", "client = /nonexistent/client\nserver-host = h\ntoken = t\n",
       "f:1: client /nonexistent/client is not an executable file\n"},
  };
  for (const Case& c : cases) {
    const LaunchStart s = readLaunchConfigText("f", c.text, "v");
    if (c.err.empty()) {
      ASSERT_TRUE(s.options.has_value()) << c.name << ": " << s.err;
      EXPECT_EQ(s.options->configPath, "f");
      EXPECT_EQ(s.options->token, "t");
      EXPECT_EQ(s.options->dns, std::vector<std::string>{"10.0.0.53"});
      EXPECT_EQ(s.options->clientArgs, std::vector<std::string>{"--server-host=198.19.0.2"});
      EXPECT_EQ(s.warn, "") << "a token in a file is no token on a command line";
      continue;
    }
    EXPECT_FALSE(s.options.has_value()) << c.name;
    EXPECT_NE(s.status, 0) << c.name;
    EXPECT_EQ(s.err.substr(0, c.err.size()), c.err) << c.name;
  }
}

// The token of a file reaches the client on a descriptor, never in its arguments; one on
// the command line is passed on as before, with a warning.
TEST(ReadLaunchConfig, TheTokenGoesOnADescriptorAndACommandLineTokenIsWarnedOf) {
  const LaunchStart s = readLaunchConfigText("f", "client = /bin/true\nserver-host = h\ntoken = s3cret\n", "v");
  ASSERT_TRUE(s.options.has_value()) << s.err;
  LaunchOptions o = *s.options;
  o.vpnIPv4 = "10.123.0.9";
  o.vpnIPv6 = "fd7a:5665:786c:6f72::9";
  ClientRun run;
  run.tunFd = 4;
  run.tokenFd = 9;
  const std::vector<std::string> args = clientArguments(o, run);
  EXPECT_EQ(args.back(), "--token-file=/dev/fd/9");
  for (const std::string& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;

  const LaunchStart flags = readLaunchCommandLine({"--client", "/bin/true", "--", "--server-host", "h", "--token", "s3cret"}, "v");
  ASSERT_TRUE(flags.options.has_value()) << flags.err;
  EXPECT_NE(flags.warn.find("--token puts the token in the process list"), std::string::npos) << flags.warn;
  EXPECT_NE(flags.warn.find("--token-file"), std::string::npos) << flags.warn;
}

// The file names the client program that runs with the launcher's privileges: only its
// owner (or root) may write it.
TEST(ReadLaunchConfig, RefusesAFileOthersMayWrite) {
  char tmpl[] = "/tmp/vx-launch-conf-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text = "client = /bin/true\nserver-host = h\ntoken = t\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ::chmod(tmpl, 0644);
  const LaunchStart ok = readLaunchConfig(tmpl, "v");
  ASSERT_TRUE(ok.options.has_value()) << ok.err;
  EXPECT_NE(ok.warn.find("holds the token and other users may read it"), std::string::npos) << ok.warn;
  ::chmod(tmpl, 0666);
  const LaunchStart bad = readLaunchConfig(tmpl, "v");
  EXPECT_FALSE(bad.options.has_value());
  EXPECT_EQ(bad.err, std::string(tmpl) + ": must belong to this user or root and be writable by nobody else\n");
  ::unlink(tmpl);
  const LaunchStart missing = readLaunchConfig(tmpl, "v");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, std::string(tmpl) + ": No such file or directory\n");
}

}  // namespace
}  // namespace vx::launch
