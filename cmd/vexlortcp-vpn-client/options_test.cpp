#include "cmd/vexlortcp-vpn-client/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vx::client {
namespace {

using namespace std::chrono_literals;

std::string usage() {
  FlagSet f("vexlortcp-vpn-client");
  f.define(clientFlags());
  return f.usage();
}

// A file for --token-file and --tls-ca, removed at the end.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/vx-client-options-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      (void)::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

const std::string kChunks = "chunks must satisfy 32 <= min <= max <= 65535\n";
#if defined(__linux__) && !defined(__ANDROID__)
const std::string kNoTun =
    "--tun-fd-socket is required on Android\n"
    "on Linux, start the client through vexlortcp-vpn-launch, which makes the TUN interface and "
    "passes it with --tun-fd: vexlortcp-vpn-launch [launcher flags] -- --server-host HOST "
    "--token-file FILE\n";
#else
const std::string kNoTun = "--tun-fd-socket is required on Android\n";
#endif

// Every way the command line ends the program before it runs: the exact standard error
// and the status, in the order of the checks (a case that breaks two checks shows which
// comes first). Nothing goes to standard output.
TEST(ClientCommandLine, EveryCheckWithItsLineAndStatus) {
  const TempFile token("s3cret\n");
  const TempFile emptyToken("");
  const TempFile notPem("not a certificate\n");
  const std::vector<std::string> ok = {"--server-host", "h", "--token", "t"};
  auto with = [&](std::vector<std::string> extra, bool withTun = false) {
    std::vector<std::string> a = ok;
    a.insert(a.end(), extra.begin(), extra.end());
    if (withTun) a.insert(a.end(), {"--tun-fd", "9"});
    return a;
  };
  const std::string u = usage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      // The parser's own messages come with the usage text.
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n" + u},
      {{"--server-port", "fifty"}, 2, "invalid value \"fifty\" for flag -server-port: parse error\n" + u},
      {{"--server-port"}, 2, "flag needs an argument: -server-port\n" + u},
      {{"--tls=maybe"}, 2, "invalid boolean value \"maybe\" for -tls: parse error\n" + u},
      {{"--chunk-timeout", "3"}, 2,
       "invalid value \"3\" for flag -chunk-timeout: time: missing unit in duration \"3\"\n" + u},
      {{}, 2, "--server-host is required\n"},
      {{"--server-port", "0", "--token", ""}, 2, "--server-host is required\n"},
      {{"--server-host", "h", "--server-port", "0"}, 2, "invalid server port\n"},
      {with({"--server-port", "65536"}), 2, "invalid server port\n"},
      {with({"--server-port", "-1"}), 2, "invalid server port\n"},
      // A list's entries, checked where the host and port are, before the token.
      {{"--server-host", "a,,b"}, 2, "invalid --server-host: an empty entry in \"a,,b\"\n"},
      {{"--server-host", "a,"}, 2, "invalid --server-host: an empty entry in \"a,\"\n"},
      {{"--server-host", "a:65536,b"}, 2, "invalid server port\n"},
      {{"--server-host", "[::1]:0"}, 2, "invalid server port\n"},
      {{"--server-host", "a,b:x"}, 2, "invalid --server-host entry \"b:x\": the port is not a number\n"},
      {{"--server-host", "a", "--server-order", "round-robin"}, 2,
       "--server-order must be ordered or random\n"},
      {{"--server-host", "h"}, 2, "--token is required\n" + u},
      {{"--server-host", "h", "--token", "", "--chunk-min", "1"}, 2, "--token is required\n" + u},
      {with({"--token-file", token.path}), 2, "--token and --token-file cannot be used together\n"},
      {{"--server-host", "h", "--token-file", "/nonexistent/t"}, 2,
       "--token-file: open /nonexistent/t: No such file or directory\n"},
      {{"--server-host", "h", "--token-file", ""}, 2, "--token-file needs a path\n"},
      {{"--server-host", "h", "--token-file", emptyToken.path}, 2,
       "--token-file: " + emptyToken.path + " holds no token\n"},
      {with({"--chunk-min", "31"}), 2, kChunks},
      {with({"--chunk-max", "65536"}), 2, kChunks},
      {with({"--chunk-min", "100", "--chunk-max", "99"}), 2, kChunks},
      {with({"--chunk-min", "31", "--vpn-ipv4", "x"}), 2, kChunks},
      {with({"--vpn-ipv4", "::ffff:10.123.0.2"}), 2, "invalid --vpn-ipv4\n"},
      {with({"--vpn-ipv4", "fd00::1"}), 2, "invalid --vpn-ipv4\n"},
      {with({"--vpn-ipv4", "x", "--vpn-ipv6", "y"}), 2, "invalid --vpn-ipv4\n"},
      {with({"--vpn-ipv6", "10.123.0.2"}), 2, "invalid --vpn-ipv6\n"},
      {with({"--vpn-ipv6", "nonsense", "--tun-fd", "-1"}), 2, "invalid --vpn-ipv6\n"},
      {with({"--tun-fd", "-1"}), 2, kNoTun},
      {with({"--tun-fd-socket", "", "--tls-pin", "zz"}), 2, kNoTun},
      {with({"--tls-pin", "ab"}, true), 2, "--tls-ca, --tls-server-name and --tls-pin need --tls\n"},
      {with({"--tls-server-name", "n"}, true), 2, "--tls-ca, --tls-server-name and --tls-pin need --tls\n"},
      {with({"--tls-ca", "/x", "--tls=false"}, true), 2,
       "--tls-ca, --tls-server-name and --tls-pin need --tls\n"},
      {with({"--tls", "--tls-pin", "ab"}, true), 2,
       "--tls-pin: want the 64 hex digits of a SHA-256 hash, got \"ab\"\n"},
      {with({"--tls", "--tls-ca", "/nonexistent/ca.pem"}, true), 2,
       "load TLS CA file /nonexistent/ca.pem: No such file or directory\n"},
      {with({"--tls", "--tls-ca", notPem.path}, true), 2,
       "load TLS CA file " + notPem.path + ": no certificate or crl found\n"},
  };
  for (const Case& c : cases) {
    const ClientStart s = readClientCommandLine(c.args, "1.2.3");
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_FALSE(s.options.has_value()) << args;
    EXPECT_EQ(s.status, c.status) << args;
    EXPECT_EQ(s.err, c.err) << args;
    EXPECT_EQ(s.out, "") << args;
  }
}

TEST(ClientCommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const char* h : {"-h", "--help", "-help"}) {
    const ClientStart s = readClientCommandLine({h, "--token", "TopSecret"}, "1.2.3");
    EXPECT_FALSE(s.options.has_value());
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, usage()) << h;
    EXPECT_EQ(s.err, "");
  }
  const ClientStart v = readClientCommandLine({"--version", "--bogus-after=1"}, "1.2.3");
  EXPECT_EQ(v.status, 2) << "the flags are parsed first";
  const ClientStart v2 = readClientCommandLine({"--version"}, "1.2.3");
  EXPECT_FALSE(v2.options.has_value());
  EXPECT_EQ(v2.status, 0);
  EXPECT_EQ(v2.out, "vexlortcp-vpn-client 1.2.3\n");
  const ClientStart notVersion = readClientCommandLine({"--version=false"}, "1.2.3");
  EXPECT_EQ(notVersion.err, "--server-host is required\n");
}

// The usage lines of the documented flags: name, kind, help text and default, as users and
// the Android app read them.
TEST(ClientCommandLine, UsageNamesEachFlagWithItsKindHelpAndDefault) {
  const std::string u = usage();
  EXPECT_EQ(u.rfind("Usage of vexlortcp-vpn-client:\n", 0), 0u);
  for (const char* line : {
           // The base text first; then how to give a list, brackets for an IPv6 host with a port.
           "  -server-host string\n    \tVexlorTCP VPN server host/IP; or a comma-separated list "
           "of servers, each HOST or HOST:PORT (an IPv6 address with a port in brackets: "
           "[2001:db8::1]:53), tried in --server-order\n",
           "  -server-order string\n    \twith several --server-host servers: the order OPEN tries "
           "them in, ordered (as listed) or random; a transport failure of OPEN moves on to the "
           "next (default \"ordered\")\n",
           "  -server-port int\n    \tVexlorTCP VPN server TCP port (default 53)\n",
           "  -token string\n    \tshared token\n",
           "  -tun-fd-socket string\n    \tUnix socket path used by Android to pass the VpnService TUN fd\n",
           "  -tun-fd int\n    \texisting TUN fd for testing/non-Android use (default -1)\n",
           "  -vpn-ipv4 string\n    \tclient VPN IPv4 address (default \"10.123.0.2\")\n",
           "  -vpn-ipv6 string\n    \tclient VPN IPv6 address (default \"fd7a:5665:786c:6f72::2\")\n",
           "  -vpn-mtu int\n    \tVPN interface MTU (default 1280)\n",
           "  -chunk-max int\n    \tmaximum adaptive record bytes (default 65535)\n",
           "  -chunk-min int\n    \tminimum adaptive record bytes (default 32)\n",
           "  -chunk-start int\n    \tstarting record bytes; app sets this equal to max (default 65535)\n",
           "  -chunk-grow-after int\n    \tfull successful records before increasing chunk size (default 64)\n",
           "  -chunk-timeout duration\n    \tframed transaction timeout (default 2s)\n",
           "  -chunk-reconnect-every int\n    \treconnect a TCP/53 lane after this many transactions; 0 "
           "keeps it open (the default with --bulk) (default 32)\n",
           "  -chunk-adapt-log\n    \tlog adaptive chunk changes\n",
           "  -tls\n    \tspeak TLS to the server, checked against the system's trusted CAs\n",
       }) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

// A command line that passes: what runClient is given.
TEST(ClientCommandLine, OptionsCarryTheCheckedValues) {
  const TempFile token("from-a-file\n");
  struct Case {
    std::vector<std::string> args;
    std::function<void(const ClientOptions&)> check;
  };
  const std::vector<std::string> base = {"--token", "t", "--tun-fd", "7"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), base.begin(), base.end());
    return a;
  };
  const Case cases[] = {
      {with({"--server-host", "vpn.example"}),
       [](const ClientOptions& o) {
         EXPECT_EQ(o.tunFd, 7);
         EXPECT_EQ(o.session.serverAddr, "vpn.example:53");
         EXPECT_EQ(o.session.token, "t");
         EXPECT_EQ(o.session.ipv4.toString(), "10.123.0.2");
         EXPECT_EQ(o.session.ipv6.toString(), "fd7a:5665:786c:6f72::2");
         EXPECT_EQ(o.session.mtu, 1280);
         EXPECT_EQ(o.session.chunkStart, 65535);
         EXPECT_EQ(o.session.chunkMin, 32);
         EXPECT_EQ(o.session.chunkMax, 65535);
         EXPECT_EQ(o.session.chunkGrowAfter, 64);
         EXPECT_EQ(o.session.reconnectEvery, 32);
         EXPECT_EQ(o.session.timeout, 2s);
         EXPECT_FALSE(o.session.adaptLog);
         EXPECT_FALSE(o.session.bulk);
         EXPECT_EQ(o.session.tls, nullptr);
         EXPECT_EQ(o.session.sessionFile, "");
       }},
      // An IPv6 host gets brackets; one already in brackets gets a second pair.
      {with({"--server-host", "2001:db8::1", "--server-port", "0x35"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.serverAddr, "[2001:db8::1]:53"); }},
      {with({"--server-host", "[::1]", "--server-port", "65535"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.serverAddr, "[[::1]]:65535"); }},
      // chunk-start is clamped into the bounds silently.
      {with({"--server-host", "h", "--chunk-start", "10"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.chunkStart, 32); }},
      {with({"--server-host", "h", "--chunk-start", "65536", "--chunk-max", "40000"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.chunkStart, 40000); }},
      {with({"--server-host", "h", "--chunk-min", "32", "--chunk-max", "32"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.chunkStart, 32); }},
      // Left for later steps to refuse or to read: the MTU, grow-after, time-out.
      {with({"--server-host", "h", "--vpn-mtu", "500", "--chunk-grow-after", "0", "--chunk-timeout",
             "-1s", "--chunk-adapt-log", "--session-file", "/run/x"}),
       [](const ClientOptions& o) {
         EXPECT_EQ(o.session.mtu, 500);
         EXPECT_EQ(o.session.chunkGrowAfter, 0);
         EXPECT_EQ(o.session.timeout, -1s);
         EXPECT_TRUE(o.session.adaptLog);
         EXPECT_EQ(o.session.sessionFile, "/run/x");
       }},
      {with({"--server-host", "h", "--vpn-ipv6", "::ffff:10.123.0.2", "--vpn-ipv4", "10.123.4.5"}),
       [](const ClientOptions& o) {
         EXPECT_EQ(o.session.ipv6.toString(), "::ffff:10.123.0.2");
         EXPECT_EQ(o.session.ipv4.toString(), "10.123.4.5");
       }},
      {{"--server-host", "h", "--tun-fd", "3", "--tun-fd-socket", "/tmp/s", "--token-file", token.path},
       [](const ClientOptions& o) {
         EXPECT_EQ(o.tunFd, 3);
         EXPECT_EQ(o.tunFdSocket, "/tmp/s");
         EXPECT_EQ(o.session.token, "from-a-file");
       }},
      {{"--server-host", "h", "--tun-fd-socket", "/tmp/s", "--token", "t"},
       [](const ClientOptions& o) {
         EXPECT_EQ(o.tunFd, -1);
         EXPECT_EQ(o.tunFdSocket, "/tmp/s");
       }},
      // Bulk mode keeps its connections unless the flag is given.
      {with({"--server-host", "h", "--bulk"}),
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.session.bulk);
         EXPECT_EQ(o.session.reconnectEvery, 0);
       }},
      {with({"--server-host", "h", "--bulk", "--chunk-reconnect-every", "32"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.reconnectEvery, 32); }},
      {with({"--server-host", "h", "--bulk=false"}),
       [](const ClientOptions& o) { EXPECT_EQ(o.session.reconnectEvery, 32); }},
      // The certificate's name is the host unless given.
      {with({"--tls", "--tls-pin", std::string(64, 'a'), "--server-host", "h"}),
       [](const ClientOptions& o) {
         ASSERT_NE(o.session.tls, nullptr);
         EXPECT_EQ(o.session.tls->options().serverName, "h");
         ASSERT_TRUE(o.session.tls->options().pin.has_value());
         EXPECT_EQ((*o.session.tls->options().pin)[0], 0xaa);
       }},
      // A list: each server with its own port or the default, IPv6 in brackets with a port;
      // the first is the one a single-server reader sees.
      {with({"--server-host", "a.example, [2001:db8::7]:8053,198.51.100.9:443,2001:db8::8",
             "--server-port", "5353", "--server-order", "random", "--server-start", "3"}),
       [](const ClientOptions& o) {
         ASSERT_EQ(o.session.servers.size(), 4u);
         EXPECT_EQ(o.session.servers[0].address, "a.example:5353");
         EXPECT_EQ(o.session.servers[1].address, "[2001:db8::7]:8053");
         EXPECT_EQ(o.session.servers[2].address, "198.51.100.9:443");
         EXPECT_EQ(o.session.servers[3].address, "[2001:db8::8]:5353");
         EXPECT_EQ(o.session.serverAddr, "a.example:5353");
         EXPECT_EQ(o.session.order, ServerOrder::kRandom);
         EXPECT_EQ(o.session.serverStart, 3);
         EXPECT_EQ(o.session.servers[0].tls, nullptr);
       }},
      {with({"--server-host", "vpn.example:8053"}),
       [](const ClientOptions& o) {
         EXPECT_EQ(o.session.serverAddr, "vpn.example:8053");
         EXPECT_EQ(o.session.order, ServerOrder::kOrdered);
         EXPECT_EQ(o.session.serverStart, 0);
       }},
      // With TLS each server is checked for its own name, unless one name is given for all.
      {with({"--tls", "--tls-pin", std::string(64, 'a'), "--server-host", "a.example,b.example:4"}),
       [](const ClientOptions& o) {
         ASSERT_EQ(o.session.servers.size(), 2u);
         ASSERT_NE(o.session.servers[1].tls, nullptr);
         EXPECT_EQ(o.session.servers[0].tls->options().serverName, "a.example");
         EXPECT_EQ(o.session.servers[1].tls->options().serverName, "b.example");
         EXPECT_EQ(o.session.tls, o.session.servers[0].tls);
       }},
      {with({"--tls", "--tls-pin", std::string(64, 'a'), "--tls-server-name", "vpn.example",
             "--server-host", "198.51.100.1,198.51.100.2"}),
       [](const ClientOptions& o) {
         for (const ServerChoice& c : o.session.servers) {
           EXPECT_EQ(c.tls->options().serverName, "vpn.example");
         }
       }},
      {with({"--server-host", "198.51.100.7", "--tls", "--tls-server-name", "vpn.example", "--tls-pin",
             std::string(64, 'B')}),
       [](const ClientOptions& o) {
         ASSERT_NE(o.session.tls, nullptr);
         EXPECT_EQ(o.session.tls->options().serverName, "vpn.example");
       }},
  };
  for (const Case& c : cases) {
    const ClientStart s = readClientCommandLine(c.args, "v");
    ASSERT_TRUE(s.options.has_value()) << ::testing::PrintToString(c.args) << ": " << s.err;
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(*s.options);
  }
}

// Reading a command line without parsing it, as the launcher does, agrees with the parser
// for every flag of the table: the flag after it is found whatever kind it is.
TEST(ClientFlagValues, EveryFlagOfTheTableIsReadAsTheClientReadsIt) {
  for (const FlagDef& d : clientFlags()) {
    std::vector<std::string> args = {"--" + d.name};
    if (d.kind() != FlagKind::Bool) args.push_back(d.kind() == FlagKind::Int ? "1" : "1s");
    args.insert(args.end(), {"--server-host", "H", "--server-host=H2"});
    std::vector<std::string> want = {"H", "H2"};
    if (d.name == "server-host") want.insert(want.begin(), args[1]);
    EXPECT_EQ(clientFlagValues(args, "server-host"), want) << d.name;
    FlagSet parser("p");
    parser.define(clientFlags());
    ASSERT_FALSE(parser.parse(args)) << d.name;
    EXPECT_EQ(parser.text("server-host"), "H2") << d.name;
    EXPECT_TRUE(parser.rest().empty()) << d.name;
  }
}

}  // namespace
}  // namespace vx::client
