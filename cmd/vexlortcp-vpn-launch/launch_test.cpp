// The launcher's parts, its contract with the client program, and the whole launcher with
// a fake client inside a private network namespace (root only; skipped otherwise).
#include "cmd/vexlortcp-vpn-launch/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/vexlortcp-vpn-client/options.h"
#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "cmd/vexlortcp-vpn-launch/child.h"
#include "cmd/vexlortcp-vpn-launch/options.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "internal/common/fd_passing.h"
#include "internal/common/output.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"
#include "tests/support/tun_socket_pair.h"

namespace vx::launch {
namespace {

namespace fs = std::filesystem;

TEST(ParseRouteGet, ReadsGatewayAndDeviceOrRefuses) {
  struct Case {
    std::string output;
    bool ok;
    bool local;
    std::string via, dev;
    // Left empty in rows where the host route is not checked, such as a local address.
    std::vector<std::string> route;  // hostRouteSpec for 198.51.100.7 or 2001:db8::7
  } cases[] = {
      {"198.51.100.7 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 0 \\    cache \n", true, false,
       "192.0.2.1", "eth0", {"198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0"}},
      {"198.51.100.7 dev eth1 src 198.51.100.2 uid 0 \\    cache", true, false, "", "eth1",
       {"198.51.100.7/32", "dev", "eth1"}},
      {"2001:db8::7 from :: via fe80::1 dev wlan0 proto ra src 2001:db8::2 metric 600 pref medium",
       true, false, "fe80::1", "wlan0", {"2001:db8::7/128", "via", "fe80::1", "dev", "wlan0"}},
      {"198.51.100.7 via inet6 fe80::1 dev eth0 src 192.0.2.2 uid 0", true, false, "inet6 fe80::1",
       "eth0", {"198.51.100.7/32", "via", "inet6", "fe80::1", "dev", "eth0"}},
      {"local 198.51.100.7 dev lo table local src 198.51.100.7 uid 0", true, true, "", "lo", {}},
      {"unreachable 198.51.100.7 uid 0", false, false, "", "", {}},
      {"", false, false, "", "", {}},
  };
  for (const auto& c : cases) {
    Result<RouteToHost> r = parseRouteGet(c.output);
    // A fatal check, because the lines below dereference r and may do so only when it holds a
    // route.
    ASSERT_EQ(r.ok(), c.ok) << c.output;
    if (!c.ok) continue;
    EXPECT_EQ(r->local, c.local) << c.output;
    EXPECT_EQ(r->via, c.via) << c.output;
    EXPECT_EQ(r->dev, c.dev) << c.output;
    if (!c.route.empty()) {
      // The address is cut out of the expected spec, so "2001:db8::7/128" gives "2001:db8::7".
      // hostRouteSpec then has to add the prefix length of the right family itself.
      std::string addr = c.route[0].substr(0, c.route[0].find('/'));
      // For the gateway "inet6 fe80::1", via is one string with a space in it, yet the spec must
      // hold "inet6" and the address as two elements, because ip gets its arguments without a
      // shell to split them.
      EXPECT_EQ(hostRouteSpec(addr, *r), c.route) << c.output;
    }
  }
}

TEST(CheckCIDR, AcceptsNetworksOfEitherFamilyOnly) {
  for (const std::string good : {"0.0.0.0/0", "198.18.0.0/24", "10.1.2.3/32", "::/0", "2001:db8::/32",
                                 "fd7a:5665:786c:6f72::/128"}) {
    // An Error converts to true when it holds a failure, so false means the network was accepted.
    EXPECT_FALSE(checkCIDR(good)) << good;
  }
  // 33 and 129 are one past the longest prefix of their family. The other rows cover a missing or
  // signed prefix length, a host name, a zone and trailing text, and each must give the same
  // message with the input quoted.
  for (const std::string bad : {"198.18.0.0", "198.18.0.0/33", "2001:db8::/129", "198.18.0.0/",
                                "198.18.0.0/-1", "198.18.0.0/+8", "host/24", "fe80::1%eth0/64",
                                "198.18.0.0/24; reboot", "/24", ""}) {
    Error err = checkCIDR(bad);
    EXPECT_EQ(err.message(), "invalid network \"" + bad + "\"; want ADDRESS/PREFIX") << bad;
  }
}

// The client's side of the hand-off, reduced to what the Android contract promises.
TEST(SendTunFD, DeliversTheDescriptorWithOneMarkerByte) {
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/vx-launch-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/tun.sock";

  // Nothing is bound at the path yet, so connect fails and the error must carry both the path and
  // the system's reason. Descriptor 0 is only a filler here.
  EXPECT_EQ(sendTunFD(path, 0).message(), "connect " + path + ": No such file or directory");

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copying at most one byte less than the field keeps the terminating zero that the initialiser
  // put there.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 1), 0);

  int sent = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sent, 0);
  ASSERT_FALSE(sendTunFD(path, sent));  // the backlog takes the connection before accept

  int conn = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char byte = 0;
  iovec iov = {&byte, 1};
  // The kernel lays a cmsghdr at the start of this buffer, so a plain char array needs that type's
  // alignment.
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The result counts ordinary data only, so 1 is the marker byte; the descriptor travels in the
  // control buffer. The flag makes the received descriptor close-on-exec from the start.
  ASSERT_EQ(::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC), 1);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
  EXPECT_EQ(cm->cmsg_type, SCM_RIGHTS);
  // This length means exactly one int of payload, hence a single descriptor.
  ASSERT_EQ(cm->cmsg_len, CMSG_LEN(sizeof(int)));
  int got = -1;
  std::memcpy(&got, CMSG_DATA(cm), sizeof got);
  // The received descriptor has a number of its own, so comparing numbers proves nothing. Equal
  // device and inode show that both refer to the same file.
  struct stat a, b;
  ASSERT_EQ(::fstat(sent, &a), 0);
  ASSERT_EQ(::fstat(got, &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // One message only: the launcher has closed its end.
  EXPECT_EQ(::read(conn, &byte, 1), 0);
  for (int fd : {got, sent, conn, ls}) ::close(fd);
  fs::remove_all(dir);
}

// The program as main runs it, in a child process (it blocks signals and may exit): status
// and output.
struct Outcome {
  // Stays -1 when the child did not exit normally, for example after a signal.
  int status = -1;
  std::string out, err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  // End of file and a read error both end the loop, and what was read so far is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

int launchMain(const std::vector<std::string>& args) {
  const LaunchStart start = readLaunchCommandLine(args, "test-version");
  if (!start.out.empty()) writeStdout(start.out);
  if (!start.err.empty()) writeStderr(start.err);
  if (!start.options) return start.status;
  return runLauncher(*start.options);
}

Outcome launchInChild(std::vector<std::string> args) {
  char outT[] = "/tmp/vx-launch-out-XXXXXX";
  char errT[] = "/tmp/vx-launch-err-XXXXXX";
  int outFd = ::mkstemp(outT), errFd = ::mkstemp(errT);
  Outcome o;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::_exit(launchMain(args));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  o.out = readAll(outFd);
  o.err = readAll(errFd);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outT);
  ::unlink(errT);
  return o;
}

TEST(LaunchMain, VersionAndConfigurationErrorsComeBeforeAnyHostChange) {
  Outcome v = launchInChild({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("vexlortcp-vpn-launch ", 0), 0u) << v.out;

  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--route", "198.18.0.0/24", "--route", "nonsense"}, "invalid network \"nonsense\"; want ADDRESS/PREFIX"},
      {{"--vpn-ipv4", "fd00::2"}, "invalid --vpn-ipv4"},
      {{"--vpn-ipv6", "10.123.0.2"}, "invalid --vpn-ipv6"},
      {{"--vpn-mtu", "500"}, "--vpn-mtu must be 576-65535"},
      {{"--tun-name", "sixteen-bytes-xx"}, "--tun-name must be 1-15 bytes"},
      {{"--route-default", "--", "--token", "t"}, "--route-default needs the client's --server-host after \"--\""},
      {{"--", "--server-host", "h", "--tun-fd", "3"}, "--tun-fd is the launcher's to set; give the launcher's flags before \"--\""},
      {{"--", "--chunk-adapt-log", "--vpn-ipv4=10.123.0.9"}, "--vpn-ipv4 is the launcher's to set; give the launcher's flags before \"--\""},
  };
  for (const auto& c : cases) {
    Outcome o = launchInChild(c.args);
    EXPECT_EQ(o.status, 2) << c.firstLine;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.firstLine);
    EXPECT_NE(o.err.find("Usage of vexlortcp-vpn-launch"), std::string::npos) << c.firstLine;
  }
}

// The client's own checks, run by the launcher on the command line the client will get:
// a missing server or a pin typo ends it with the client's line and status 2 before any
// interface, route or state directory is made (this process could make none: no namespace).
TEST(LaunchMain, TheClientsChecksComeBeforeAnyHostChange) {
  char tmpl[] = "/tmp/vx-launch-checks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string state = std::string(tmpl) + "/state";
  struct Case {
    std::vector<std::string> client;
    std::string firstLine;
  } cases[] = {
      {{"--token", "t"}, "--server-host is required"},
      {{"--server-host", "h", "--token", "t", "--tls", "--tls-pin", "zz"}, "--tls-pin: "},
      {{"--server-host", "h"}, "--token is required"},
      {{"--server-host", "h", "--token", "t", "--chunk-min", "31"}, "chunks must satisfy 32 <= min <= max <= 65535"},
      {{"--server-host", "h", "--token", "t", "--server-port", "0"}, "invalid server port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--route", "198.51.100.0/24", "--tun-name", "vxcheck0", "--state-dir", state, "--"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    Outcome o = launchInChild(args);
    EXPECT_EQ(o.status, 2) << c.firstLine;
    EXPECT_EQ(o.err.substr(0, c.firstLine.size()), c.firstLine) << o.err;
    EXPECT_EQ(o.out, "") << c.firstLine;
    EXPECT_FALSE(fs::exists(state)) << c.firstLine;
  }
  fs::remove_all(tmpl);
}

TEST(LaunchMain, HelpShowsTheSeparatorAndAnExample) {
  for (const char* h : {"-h", "--help", "-help"}) {
    Outcome o = launchInChild({h});
    EXPECT_EQ(o.status, 0) << h;
    EXPECT_EQ(o.out.rfind("Usage: vexlortcp-vpn-launch [launcher flags] -- [client flags]\n", 0), 0u)
        << o.out;
    EXPECT_NE(o.out.find("vexlortcp-vpn-launch --route-default -- --server-host "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  -reconnect\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  -state-dir string\n"), std::string::npos) << o.out;
  }
  Outcome own = launchInChild({"--", "--server-host", "h", "--session-file", "/tmp/x"});
  EXPECT_EQ(own.status, 2);
  EXPECT_EQ(own.err.substr(0, own.err.find('\n')),
            "--session-file is the launcher's to set; give the launcher's flags before \"--\"");
}

TEST(AfterClientEnd, RestartsOnlyWhatARestartMayMend) {
  auto exited = [](int code) { return code << 8; };  // a wait status of exit(code)
  struct Case {
    const char* name;
    int waitStatus;
    bool stopAsked, reconnect;
    bool restart;
    int exitStatus;
    bool unfixable;
    int refusedInARow = 0;
  };
  const int refused = exited(client::kOpenRefusedExitStatus);
  const Case cases[] = {
      {"failure", exited(1), false, true, true, 1, false},
      {"killed", SIGKILL, false, true, true, 128 + SIGKILL, false},
      {"clean end", exited(0), false, true, false, 0, false},
      {"configuration error", exited(2), false, true, false, 2, false},
      {"a new one would end alike", exited(client::kUnfixableExitStatus), false, true, false, kGaveUpExitStatus, true},
      {"the server not reached", exited(client::kNotReachedExitStatus), false, true, true, 1, false},
      {"OPEN refused once", refused, false, true, true, 1, false, 1},
      {"OPEN refused twice in a row", refused, false, true, true, 1, false, 2},
      {"OPEN refused three times in a row", refused, false, true, false, kGaveUpExitStatus, true, 3},
      {"stop asked", exited(1), true, true, false, 1, false},
      {"stop asked, ended by it", SIGTERM, true, true, false, 128 + SIGTERM, false},
      {"restarts off", exited(1), false, false, false, 1, false},
      {"restarts off, alike", exited(client::kUnfixableExitStatus), false, false, false, kGaveUpExitStatus, true},
      {"restarts off, not reached", exited(client::kNotReachedExitStatus), false, false, false, 1, false},
  };
  for (const Case& c : cases) {
    const AfterEnd a = afterClientEnd(c.waitStatus, c.stopAsked, c.reconnect, c.refusedInARow);
    EXPECT_EQ(a.restart, c.restart) << c.name;
    EXPECT_EQ(a.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(a.unfixable, c.unfixable) << c.name;
  }
}

TEST(RestartDelay, DoublesFromOneSecondToThirty) {
  const int want[] = {1, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int failures = 0; failures < 9; ++failures) {
    EXPECT_EQ(restartDelay(failures).count(), want[failures]) << failures;
  }
  EXPECT_EQ(restartDelay(1000).count(), 30);
}

TEST(RouteRecords, ReadBackWhatWasWrittenAndSkipJunk) {
  const std::vector<RouteRecord> routes = {
      {false, {"203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0"}},
      {true, {"unreachable", "2001:db8::5/128"}},
      {false, {"0.0.0.0/1", "dev", "vxl0"}},
  };
  const std::string text = formatRouteRecords(routes);
  EXPECT_EQ(text, "4 203.0.113.5/32 via 192.0.2.1 dev eth0\n6 unreachable 2001:db8::5/128\n4 0.0.0.0/1 dev vxl0\n");
  EXPECT_EQ(parseRouteRecords(text), routes);
  EXPECT_EQ(parseRouteRecords("5 x\n4\n\n6 ::/1 dev t\n"), (std::vector<RouteRecord>{{true, {"::/1", "dev", "t"}}}));
}

TEST(StateLock, OneLauncherPerInterfaceAndOnlyAPrivateDirectory) {
  char tmpl[] = "/tmp/vx-launch-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    Result<StateLock> first = StateLock::take((dir / "s").string(), "vxl0");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(fs::status(dir / "s").permissions() & fs::perms::all, fs::perms::owner_all);
    Result<StateLock> second = StateLock::take((dir / "s").string(), "vxl0");
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("another launcher runs for vxl0"), std::string::npos);
    EXPECT_TRUE(StateLock::take((dir / "s").string(), "vxl1").ok()) << "another interface";
  }
  EXPECT_TRUE(StateLock::take((dir / "s").string(), "vxl0").ok()) << "released with its holder";
  fs::permissions(dir / "s", fs::perms(0777));
  EXPECT_FALSE(StateLock::take((dir / "s").string(), "vxl0").ok()) << "others may write there";
  fs::permissions(dir / "s", fs::perms(0700));

  // A link to a private directory is no state directory, with a trailing slash or without.
  fs::create_directory_symlink(dir / "s", dir / "link");
  for (const std::string& link : {(dir / "link").string(), (dir / "link").string() + "/",
                                 (dir / "link").string() + "//"}) {
    Result<StateLock> l = StateLock::take(link, "vxl0");
    ASSERT_FALSE(l.ok()) << link;
    EXPECT_EQ(l.error().message(), "state directory " + (dir / "link").string() +
                                       " is not a directory (a link is not taken); give --state-dir a "
                                       "directory of your own") << link;
  }
  EXPECT_TRUE(StateLock::take((dir / "s").string() + "/", "vxl0").ok()) << "the directory itself, with a slash";
  // One that another user made first, as anyone may in /tmp.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
    Result<StateLock> l = StateLock::take((dir / "theirs").string(), "vxl0");
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().message().find("belongs to another user (uid 4242), who may have made it first; "
                                       "give --state-dir"),
              std::string::npos)
        << l.error().message();
  }
  // Who holds the lock, for down and status.
  {
    Result<StateLock> held = StateLock::take((dir / "s").string(), "vxl0");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(StateLock::holder((dir / "s").string(), "vxl0"), static_cast<int>(::getpid()));
  }
  EXPECT_EQ(StateLock::holder((dir / "s").string(), "vxl0"), 0);
  EXPECT_EQ(StateLock::holder((dir / "s").string(), "never"), 0);
  fs::remove_all(dir);
}

// CLOSE as the base protocol frames it, to the address in the record; any answer will do,
// and no answer in time is an error.
TEST(CloseSession, SendsTheCloseFrameAndWaitsForAnAnswer) {
  client::SessionRecord rec;
  for (size_t i = 0; i < rec.sid.size(); ++i) rec.sid[i] = static_cast<uint8_t>(i * 17);
  struct Case {
    const char* name;
    bool answer;
  };
  for (const Case c : {Case{"answered", true}, Case{"silent", false}}) {
    const int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    rec.server = "[::1]:" + std::to_string(ntohs(a.sin6_port));
    std::vector<uint8_t> got;
    std::thread server([&] {
      const int s = ::accept(l, nullptr, nullptr);
      if (s < 0) return;
      uint8_t buf[64];
      ssize_t n;
      while (got.size() < protocol::kRequestHeaderSize + 17 && (n = ::read(s, buf, sizeof buf)) > 0) {
        got.insert(got.end(), buf, buf + n);
      }
      if (c.answer) {
        auto reply = protocol::EncodeResponseFrame(1, protocol::BuildVPNClosed());
        (void)::write(s, reply->data(), reply->size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
      }
      ::close(s);
    });
    Error err = closeSession(rec, std::chrono::milliseconds(300));
    server.join();
    ::close(l);
    EXPECT_EQ(err.failed(), !c.answer) << c.name << ": " << err.message();
    auto want = protocol::EncodeRequestFrame(1, protocol::BuildVPNClose(rec.sid));
    EXPECT_EQ(got, *want) << c.name;
  }
}

// ---- The launcher and the client program: one table of the client's flags ----

// Every flag of the client's table, whatever its kind, is read after "--" as the client
// reads it: the --server-host after it is found (the default routes need it), and the
// launcher's own flags are found behind it. A boolean the launcher did not know would
// take the next argument as its value.
TEST(LaunchCommandLine, EveryClientFlagIsReadAsTheClientReadsIt) {
  // The values the client's own checks take (the launcher runs them), and for the flags
  // whose "1" they refuse, the refusal that shows the flag was read with its value.
  const std::map<std::string, std::string> value = {
      {"chunk-min", "32"}, {"chunk-max", "65535"}, {"server-order", "random"}};
  const std::map<std::string, std::string> refusal = {
      {"token-file", "--token and --token-file cannot be used together"},
      {"tls-ca", "--tls-ca, --tls-server-name and --tls-pin need --tls"},
      {"tls-server-name", "--tls-ca, --tls-server-name and --tls-pin need --tls"},
      {"tls-pin", "--tls-ca, --tls-server-name and --tls-pin need --tls"},
      {"version", ""},  // the client's version line, on standard output
  };
  for (const FlagDef& d : client::clientFlags()) {
    if (d.name == "server-host") continue;
    std::vector<std::string> args = {"--route-default", "--client", "/bin/true", "--", "--" + d.name};
    if (d.kind() != FlagKind::Bool) {
      args.push_back(value.count(d.name) ? value.at(d.name) : d.kind() == FlagKind::Duration ? "1s" : "1");
    }
    args.insert(args.end(), {"--server-host", "H", "--token", "t"});
    const LaunchStart s = readLaunchCommandLine(args, "v");
    if (refusal.count(d.name)) {
      EXPECT_FALSE(s.options.has_value()) << d.name;
      EXPECT_EQ(s.err.substr(0, s.err.find('\n')), refusal.at(d.name)) << d.name;
      if (d.name == "version") {
        EXPECT_EQ(s.out.rfind("vexlortcp-vpn-client v", 0), 0u) << s.out;
      }
      continue;
    }
    const bool own = std::find(std::begin(kClientFlagsOfTheLauncher), std::end(kClientFlagsOfTheLauncher),
                               d.name) != std::end(kClientFlagsOfTheLauncher);
    if (own) {
      EXPECT_EQ(s.status, 2) << d.name;
      EXPECT_EQ(s.err.substr(0, s.err.find('\n')),
                "--" + d.name + " is the launcher's to set; give the launcher's flags before \"--\"");
      continue;
    }
    ASSERT_TRUE(s.options.has_value()) << d.name << ": " << s.err;
    EXPECT_EQ(s.options->serverHost, "H") << d.name;
    EXPECT_EQ(s.options->clientArgs, std::vector<std::string>(args.begin() + 4, args.end())) << d.name;
  }
  // And behind a boolean, a flag the launcher sets is still found.
  const LaunchStart hidden = readLaunchCommandLine({"--", "--tls", "--tun-fd", "3", "--server-host", "H"}, "v");
  EXPECT_EQ(hidden.status, 2);
  EXPECT_EQ(hidden.err.rfind("--tun-fd is the launcher's to set", 0), 0u) << hidden.err;
  // Each flag the launcher sets is one of the client's.
  for (const char* own : kClientFlagsOfTheLauncher) {
    const auto flags = client::clientFlags();
    EXPECT_TRUE(std::any_of(flags.begin(), flags.end(), [own](const FlagDef& d) { return d.name == own; }))
        << own;
  }
}

TEST(LaunchCommandLine, TheTlsCommandLineKeepsItsServerForTheDefaultRoutes) {
  char tmpl[] = "/tmp/vx-launch-token-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "t\n", 2), 2);
  ::close(fd);
  const std::vector<std::string> client = {"--tls", "--tls-pin", std::string(64, 'a'), "--server-host",
                                           "203.0.113.5", "--token-file", tmpl};
  std::vector<std::string> args = {"--route-default", "--route", "198.51.100.0/24", "--client", "/bin/true",
                                   "--"};
  args.insert(args.end(), client.begin(), client.end());
  const LaunchStart s = readLaunchCommandLine(args, "v");
  ASSERT_TRUE(s.options.has_value()) << s.err;
  EXPECT_TRUE(s.options->routeDefault);
  EXPECT_EQ(s.options->serverHost, "203.0.113.5");
  EXPECT_EQ(s.options->routes, std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_EQ(s.options->clientArgs, client);
  EXPECT_TRUE(s.options->tls);
  ::unlink(tmpl);
}

// A list of servers is read as the client reads it (the launcher routes and pins every
// server of it); a list the client would refuse is refused before anything is touched.
TEST(LaunchCommandLine, AListOfServersIsReadAsTheClientReadsIt) {
  const LaunchStart s = readLaunchCommandLine(
      {"--route-default", "--client", "/bin/true", "--", "--server-host",
       "a.example:8053, 203.0.113.5,[2001:db8::1]:53", "--server-port", "99", "--token", "t"},
      "v");
  ASSERT_TRUE(s.options.has_value()) << s.err;
  std::vector<std::string> got;
  for (const client::ServerEntry& e : s.options->servers) got.push_back(e.address());
  EXPECT_EQ(got, (std::vector<std::string>{"a.example:8053", "203.0.113.5:99", "[2001:db8::1]:53"}));
  const LaunchStart bad =
      readLaunchCommandLine({"--client", "/bin/true", "--", "--server-host", "a,,b", "--token", "t"}, "v");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid --server-host: an empty entry in \"a,,b\"\n", 0), 0u) << bad.err;
}

// With a list, the client is told where in it to begin, and a pinned list (the servers'
// addresses for their names) wins over the user's; one server's command line has no such
// flag, as before, and its pinned address keeps the port written with it.
TEST(LaunchCommandLine, AListsClientIsToldWhereToBegin) {
  const LaunchStart s = readLaunchCommandLine(
      {"--client", "/bin/true", "--", "--server-host", "a.example,b.example:8053", "--token", "t"}, "v");
  ASSERT_TRUE(s.options.has_value()) << s.err;
  LaunchOptions o = *s.options;
  o.vpnIPv4 = "10.123.0.9";
  o.vpnIPv6 = "fd7a:5665:786c:6f72::9";
  ClientRun run{7, "", "/run/s/x.session", 0, "192.0.2.1:53,[2001:db8::2]:8053", -1, false, 4};
  const client::ClientStart cs = client::readClientCommandLine(clientArguments(o, run), "v");
  ASSERT_TRUE(cs.options.has_value()) << cs.err;
  EXPECT_EQ(cs.options->session.serverStart, 4);
  ASSERT_EQ(cs.options->session.servers.size(), 2u);
  EXPECT_EQ(cs.options->session.servers[1].address, "[2001:db8::2]:8053");
  const LaunchStart one = readLaunchCommandLine(
      {"--client", "/bin/true", "--", "--server-host", "a.example:8053", "--token", "t"}, "v");
  ASSERT_TRUE(one.options.has_value()) << one.err;
  const std::vector<std::string> single = clientArguments(*one.options, run);
  EXPECT_EQ(std::find(single.begin(), single.end(), "--server-start"), single.end());
}

// The command line the launcher gives the client parses as the client reads it, with the
// values the launcher means; the user's flags come last, so theirs win where allowed.
TEST(LaunchCommandLine, TheClientsArgumentsParseAsTheClientReadsThem) {
  LaunchOptions o;
  o.vpnIPv4 = "10.123.0.9";
  o.vpnIPv6 = "fd7a:5665:786c:6f72::9";
  o.mtu = 1400;
  o.clientArgs = {"--server-host", "h", "--token", "t"};
  struct Case {
    bool handoff;
    std::vector<std::string> extra;
    bool wantBulk;
  };
  for (const Case& c : {Case{false, {}, true}, Case{true, {}, true}, Case{false, {"--bulk=false"}, false}}) {
    LaunchOptions x = o;
    x.handoff = c.handoff;
    x.clientArgs.insert(x.clientArgs.end(), c.extra.begin(), c.extra.end());
    const client::ClientStart cs =
        client::readClientCommandLine(clientArguments(x, 7, "/run/h/tun.sock", "/run/s/x.session"), "v");
    ASSERT_TRUE(cs.options.has_value()) << cs.err;
    const client::ClientOptions& got = *cs.options;
    EXPECT_EQ(got.tunFd, c.handoff ? -1 : 7);
    EXPECT_EQ(got.tunFdSocket, c.handoff ? "/run/h/tun.sock" : "");
    EXPECT_EQ(got.session.ipv4.toString(), "10.123.0.9");
    EXPECT_EQ(got.session.ipv6.toString(), "fd7a:5665:786c:6f72::9");
    EXPECT_EQ(got.session.mtu, 1400);
    EXPECT_EQ(got.session.sessionFile, "/run/s/x.session");
    EXPECT_EQ(got.session.serverAddr, "h:53");
    EXPECT_EQ(got.session.bulk, c.wantBulk);
  }
  EXPECT_EQ(clientEnvironment(), std::vector<std::string>{std::string(client::kUnfixableExitEnv) + "=1"});
}

// A program under Child: its lines from both pipes (the last one without a line feed too),
// the environment and descriptor it was given, and its status, reaped once.
TEST(Child, RelaysBothPipesLineByLineAndReapsOnce) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Child::Command command;
  command.path = "/bin/sh";
  command.args = {"-c", "echo one; echo \"$VX_CHILD\" >&2; echo given >&" + std::to_string(p[1]) +
                         "; printf 'no-feed'; printf 'err-tail' >&2; exit 4"};
  command.env = {"VX_CHILD=from-env"};
  command.inherit = {p[1]};
  Result<Child> c = Child::start(command);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ::close(p[1]);
  std::vector<std::string> out, err;
  for (int i = 0; i < 200 && c->outputOpen(); ++i) {
    pollfd fds[2] = {{c->outFd(), POLLIN, 0}, {c->errFd(), POLLIN, 0}};
    ::poll(fds, 2, 50);
    if (fds[0].revents != 0) c->readOut([&](const std::string& l) { out.push_back(l); });
    if (fds[1].revents != 0) c->readErr([&](const std::string& l) { err.push_back(l); });
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one", "no-feed"}));
  EXPECT_EQ(err, (std::vector<std::string>{"from-env", "err-tail"}));
  char buf[16] = {0};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "given\n");
  ::close(p[0]);
  const int st = c->reap();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << st;
  EXPECT_EQ(c->tryReap(), st) << "reaped once, the status kept";

  Child::Command bad;
  bad.path = "/etc/passwd";
  Result<Child> none = Child::start(bad);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "start /etc/passwd: exec: \"/etc/passwd\": executable file not found in $PATH");
}

// The client program built beside this test, started as the launcher starts it: an OPEN
// that its own settings break ends with the status the launcher asked for and says what to
// change, a server that is not there with the status for that (a restart may find it); run
// alone, both end with 1 and the one line.
TEST(ClientProgram, SaysByItsStatusWhenARestartWouldMeetTheSameEnd) {
  const std::string clientPath = findClientProgram();
  ASSERT_FALSE(clientPath.empty());
  const vx::testing::TunSocketPair tun;
  ASSERT_GE(tun.client, 0);
  // A port on loopback where nobody listens.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  ::close(l);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool launched;
    int want;
    std::vector<std::string> lines;
  };
  const std::string refused = "VPN stopped: dial tcp 127.0.0.1:" + port + ": Connection refused";
  const Case cases[] = {
      {"MTU the OPEN cannot carry", {"--vpn-mtu", "500"}, true, client::kUnfixableExitStatus,
       {"VPN stopped: invalid VPN MTU", "what to change: give --vpn-mtu a value from 576 to 65535"}},
      {"alone", {"--vpn-mtu", "500"}, false, 1, {"VPN stopped: invalid VPN MTU"}},
      {"server not there", {}, true, client::kNotReachedExitStatus, {refused}},
      {"server not there, alone", {}, false, 1, {refused}},
  };
  for (const Case& c : cases) {
    Child::Command command;
    command.path = clientPath;
    command.args = {"--server-host", "127.0.0.1", "--server-port", port, "--token", "t", "--tun-fd",
                 std::to_string(tun.client)};
    command.args.insert(command.args.end(), c.extra.begin(), c.extra.end());
    if (c.launched) command.env = clientEnvironment();
    command.inherit = {tun.client};
    Result<Child> child = Child::start(command);
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::vector<std::string> err;
    for (int i = 0; i < 100 && child->outputOpen(); ++i) {
      pollfd fds[2] = {{child->outFd(), POLLIN, 0}, {child->errFd(), POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (fds[0].revents != 0) child->readOut([](const std::string&) {});
      if (fds[1].revents != 0) child->readErr([&](const std::string& line) { err.push_back(line); });
    }
    if (child->outputOpen()) child->signal(SIGKILL);
    const int st = child->reap();
    EXPECT_TRUE(WIFEXITED(st)) << c.name;
    EXPECT_EQ(WEXITSTATUS(st), c.want) << c.name;
    EXPECT_EQ(err, c.lines) << c.name;
  }
}

// ---- The whole launcher as root, in a network namespace of the test's own ----

std::string readFile(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int sh(const std::string& script) {
  // Test scaffolding only: the code under test never goes through a shell.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 127 means that the shell could not be started, and -1 that it ended by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The whole launcher in a namespace of the test's own, where the server is reached through a
// gateway as on a real network, with a fake client that records what it was given and what
// the host looks like, then waits for SIGTERM and ends with status 7 (none of those the
// client tells the launcher by).
struct NamespaceRun {
  bool skipped = false;
  bool started = false;
  int waitStatus = -1;
  std::vector<std::string> args;  // the fake client's
  std::string report, after, log;
};
NamespaceRun runInNamespace(const std::vector<std::string>& launcherFlags) {
  NamespaceRun out;
  char tmpl[] = "/tmp/vx-launch-ns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return out;
  const fs::path dir = tmpl;
  const fs::path report = dir / "client.report", ready = dir / "client.ready", after = dir / "after.report";
  const fs::path client = dir / "fake-client";
  std::ofstream(client) << "#!/bin/sh\n"
                           "{ for a in \"$@\"; do echo \"arg $a\"; done\n"
                           "  echo \"fd $(readlink /proc/self/fd/$2)\"\n"
                           "  ip -o route get 203.0.113.5\n  ip -o route get 198.51.100.1\n"
                           "  ip -o route get 203.0.113.5 mark 30316\n"
                           "  ip -o -6 route get 2001:db8:77::1\n  ip -o route get 192.0.2.99\n"
                           "  ip -o link show dev vxl0\n  ip -o addr show dev vxl0\n"
                           "  echo tagged; ip route show proto 151; ip route show table all proto 151\n"
                           "  echo rules; ip rule show; ip -6 rule show\n"
                           "} > '" + report.string() + "' 2>&1\n"
                           "trap 'exit 7' TERM\ntouch '" + ready.string() + "'\n"
                           "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exit 9\n";
  fs::permissions(client, fs::perms(0755));

  int sync[2];
  if (::pipe(sync) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (sh("ip link add eth0 type veth peer name peer0 && ip link set peer0 up && "
           "ip addr add 192.0.2.2/24 dev eth0 && ip link set eth0 up && "
           "ip route add default via 192.0.2.1") != 0) {
      ::_exit(78);
    }
    ::close(sync[1]);
    int fd = ::open((dir / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> args = {"--tun-name", "vxl0", "--vpn-mtu", "1400", "--route-default",
                                     "--route", "192.0.2.99/32", "--client", client.string(),
                                     "--state-dir", (dir / "state").string()};
    args.insert(args.end(), launcherFlags.begin(), launcherFlags.end());
    args.insert(args.end(), {"--", "--server-host", "203.0.113.5", "--token", "a b;$(x)"});
    int code = launchMain(args);
    sh("{ ip route show table all; ip rule show; ip -6 rule show; "
       "ip link show dev vxl0 >/dev/null 2>&1 || echo interface-gone; } > '" + after.string() + "' 2>&1");
    ::_exit(code);
  }
  ::close(sync[1]);
  char b;
  (void)::read(sync[0], &b, 1);  // the namespace is set up
  ::close(sync[0]);
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.started = fs::exists(ready);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &out.waitStatus, 0);
  out.skipped = WIFEXITED(out.waitStatus) && WEXITSTATUS(out.waitStatus) == 77;
  out.report = readFile(report);
  out.after = readFile(after);
  out.log = readFile(dir / "launcher.out");
  std::istringstream lines(out.report);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("arg ", 0) == 0) out.args.push_back(l.substr(4));
  }
  fs::remove_all(dir);
  return out;
}

// Given addresses and host routes to the server (no policy routing): the command line the
// client gets, the interface, the routes, and nothing left after a stop.
TEST(LaunchInNamespace, ConfiguresRoutesStartsTheClientForwardsSignalsAndCleansUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const NamespaceRun r = runInNamespace({"--fwmark=0", "--vpn-ipv4", "10.123.0.2", "--vpn-ipv6",
                                         "fd7a:5665:786c:6f72::2"});
  if (r.skipped) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(r.started) << r.log;
  EXPECT_TRUE(WIFEXITED(r.waitStatus) && WEXITSTATUS(r.waitStatus) == 7) << "the client's status comes back: " << r.waitStatus;
  const std::string& got = r.report;
  ASSERT_GE(r.args.size(), 10u) << got;
  // The kernel here takes offload on the interface, which the client is told.
  const std::vector<std::string> want = {"--tun-fd", r.args[1], "--vpn-ipv4", "10.123.0.2", "--vpn-ipv6",
                                         "fd7a:5665:786c:6f72::2", "--vpn-mtu", "1400", "--session-file",
                                         r.args[9], "--bulk", "--tun-offload", "--server-host",
                                         "203.0.113.5", "--token", "a b;$(x)"};
  EXPECT_EQ(r.args, want);
  EXPECT_NE(r.args[9].find("/state/vxl0.net"), std::string::npos) << r.args[9];
  EXPECT_NE(got.find("fd /dev/net/tun"), std::string::npos) << "the descriptor is open in the client\n" << got;
  EXPECT_NE(got.find("203.0.113.5 via 192.0.2.1 dev eth0"), std::string::npos) << "server outside\n" << got;
  const std::string tagged = got.substr(std::min(got.find("tagged"), got.size()));
  EXPECT_NE(tagged.find("203.0.113.5 via 192.0.2.1 dev eth0"), std::string::npos) << "tagged\n" << got;
  EXPECT_NE(tagged.find("0.0.0.0/1 dev vxl0"), std::string::npos) << "tagged\n" << got;
  EXPECT_NE(got.find("198.51.100.1 dev vxl0"), std::string::npos) << "IPv4 into the tunnel\n" << got;
  EXPECT_NE(got.find("2001:db8:77::1 from :: dev vxl0"), std::string::npos) << "IPv6 into the tunnel\n" << got;
  EXPECT_NE(got.find("192.0.2.99 dev vxl0"), std::string::npos) << "--route wins over the link\n" << got;
  EXPECT_NE(got.find("mtu 1400"), std::string::npos) << got;
  EXPECT_NE(got.find("inet 10.123.0.2/16"), std::string::npos) << got;
  EXPECT_NE(got.find("inet6 fd7a:5665:786c:6f72::2/64"), std::string::npos) << got;
  EXPECT_EQ(got.find("fe80:"), std::string::npos) << "no link-local address to chatter from\n" << got;
  EXPECT_EQ(got.find("MULTICAST"), std::string::npos) << "no multicast on the interface\n" << got;
  EXPECT_EQ(got.find("fwmark"), std::string::npos) << "no rules\n" << got;

  EXPECT_EQ(r.after.find("203.0.113.5"), std::string::npos) << r.after;
  EXPECT_EQ(r.after.find("vxl0"), std::string::npos) << r.after;
  EXPECT_NE(r.after.find("interface-gone"), std::string::npos) << r.after;
}

// The default way with the default route: the lanes' mark, the tunnel's table and the two
// rules per family; the server reached outside the tunnel by marked connections only; random
// addresses of the plan on the interface and in the client's command line; nothing left.
TEST(LaunchInNamespace, PolicyRoutingByTheLanesMarkAndRandomAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const NamespaceRun r = runInNamespace({});
  if (r.skipped) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(r.started) << r.log;
  const std::string& got = r.report;
  ASSERT_GE(r.args.size(), 13u) << got;
  EXPECT_EQ(r.args[10], "--bulk");
  EXPECT_EQ(r.args[11], "--fwmark");
  EXPECT_EQ(r.args[12], std::to_string(kDefaultFwmark));
  const std::string v4 = r.args[3], v6 = r.args[5];
  EXPECT_EQ(v4.rfind("10.123.", 0), 0u) << v4;
  EXPECT_NE(v4, "10.123.0.2");
  EXPECT_EQ(v6.rfind("fd7a:5665:786c:6f72:", 0), 0u) << v6;
  EXPECT_NE(got.find("inet " + v4 + "/16"), std::string::npos) << got;
  EXPECT_NE(got.find("inet6 " + v6 + "/64"), std::string::npos) << got;
  EXPECT_NE(got.find("203.0.113.5 dev vxl0 table 30316"), std::string::npos) << "unmarked: into the tunnel\n" << got;
  EXPECT_NE(got.find("203.0.113.5 via 192.0.2.1 dev eth0 src 192.0.2.2 mark 0x766c"), std::string::npos) << "marked: outside\n" << got;
  EXPECT_NE(got.find("192.0.2.99 dev vxl0"), std::string::npos) << "--route wins over the link\n" << got;
  EXPECT_NE(got.find("default dev vxl0 table 30316"), std::string::npos) << got;
  EXPECT_EQ(got.find("0.0.0.0/1"), std::string::npos) << "no default halves\n" << got;
  const std::string rules = got.substr(std::min(got.find("rules"), got.size()));
  for (const char* rule : {"not from all fwmark 0x766c lookup 30316 proto 151",
                           "from all lookup main suppress_prefixlength 0 proto 151"}) {
    size_t n = 0;
    for (size_t at = rules.find(rule); at != std::string::npos; at = rules.find(rule, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << "once per family: " << rule << "\n" << rules;
  }
  EXPECT_EQ(r.after.find("vxl0"), std::string::npos) << r.after;
  EXPECT_EQ(r.after.find("30316"), std::string::npos) << r.after;
  EXPECT_EQ(r.after.find("proto 151"), std::string::npos) << r.after;
  EXPECT_NE(r.after.find("interface-gone"), std::string::npos) << r.after;
}

// The launcher's restarts with a fake client in a namespace of the test's own. The client's
// --server-host names its script: each run writes where the kernel routes the tunnel's
// network (so a run after a restart shows whether the routes stayed), then ends as the
// script says for that run; the last run waits for SIGTERM.
struct RestartRun {
  int status = -1;
  int runs = 0;
  std::string log, reports;
};
RestartRun runRestarts(const std::string& script, std::vector<std::string> launcherFlags) {
  RestartRun out;
  char tmpl[] = "/tmp/vx-launch-restart-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return out;
  const fs::path dir = tmpl;
  const fs::path client = dir / "fake-client", count = dir / "count", report = dir / "report",
                 waiting = dir / "waiting";
  std::ofstream(client) << "#!/bin/sh\n"
                           "n=$(( $(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1 ))\n"
                           "echo $n > '" + count.string() + "'\n"
                           "echo \"run $n ($4 $(ip -o addr show dev vxr0 | grep -c \"inet $4/\")): $(ip -o route get 198.51.100.1 2>&1)\" >> '" + report.string() + "'\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = --server-host ] && s=$2; shift; done\n"
                           "what=$(echo \"$s\" | cut -d, -f$n)\n"
                           "case \"$what\" in\n"
                           "  lost) echo 'VPN stopped: unknown VPN session' >&2; exit 1;;\n"
                           "  token) echo 'VPN stopped: authentication failed' >&2;\n"
                           "    echo 'what to change: give the server'\\''s token' >&2;\n"
                           "    [ \"$VEXLORTCP_UNFIXABLE_EXIT\" = 1 ] && exit 3; exit 1;;\n"
                           "  unreached) sleep 2; echo 'VPN stopped: dial tcp 192.0.2.1:53: Connection refused' >&2;\n"
                           "    [ \"$VEXLORTCP_UNFIXABLE_EXIT\" = 1 ] && exit 4; exit 1;;\n"
                           "  ready) echo 'VPN READY';;\n"
                           "  tokentext) echo 'VPN stopped: authentication failed' >&2; exit 1;;\n"
                           "  config) echo 'invalid --vpn-ipv4' >&2; exit 2;;\n"
                           "  inuse) echo 'VPN stopped: client VPN address already in use' >&2;\n"
                           "    echo 'what to change: give this one its own --vpn-ipv4' >&2;\n"
                           "    [ \"$VEXLORTCP_UNFIXABLE_EXIT\" = 1 ] && exit 5; exit 1;;\n"
                           "esac\n"
                           "trap 'exit 0' TERM\ntouch '" + waiting.string() + "'\n"
                           "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; exit 9\n";
  fs::permissions(client, fs::perms(0755));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    int fd = ::open((dir / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> args = {"--tun-name", "vxr0", "--route", "198.51.100.0/24",
                                     "--client", client.string(), "--state-dir", (dir / "state").string()};
    args.insert(args.end(), launcherFlags.begin(), launcherFlags.end());
    args.insert(args.end(), {"--", "--server-host", script, "--token", "t"});
    ::_exit(launchMain(args));
  }
  int st = 0;
  for (int i = 0; i < 150; ++i) {
    if (fs::exists(waiting)) {
      ::kill(pid, SIGTERM);
      break;
    }
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid > 0) {
    if (!fs::exists(waiting)) ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  out.log = readFile(dir / "launcher.out");
  out.reports = readFile(report);
  std::string n = readFile(count);
  out.runs = n.empty() ? 0 : std::stoi(n);
  fs::remove_all(dir);
  return out;
}

TEST(LaunchInNamespace, RestartsTheClientAfterAnErrorWithGrowingPausesAndKeepsTheRoutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const auto t0 = std::chrono::steady_clock::now();
  RestartRun r = runRestarts("lost,lost,wait", {});
  const auto took = std::chrono::steady_clock::now() - t0;
  if (r.status == 77) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.runs, 3) << r.log;
  EXPECT_NE(r.log.find("launch: client ended (exit status 1: VPN stopped: unknown VPN session); "
                       "restarting in 1s"), std::string::npos) << r.log;
  // The reason once: in the launcher's line, not beside it, and not again for the next end
  // that is the same.
  EXPECT_EQ(r.log.find("VPN stopped"), r.log.rfind("VPN stopped")) << r.log;
  EXPECT_NE(r.log.find("launch: client ended again the same way; restarting in 2s"), std::string::npos)
      << r.log;
  EXPECT_GE(took, std::chrono::seconds(3)) << "1 s, then 2 s";
  // Every run, the later ones included, found the route into the interface in place.
  std::istringstream lines(r.reports);
  int seen = 0;
  for (std::string l; std::getline(lines, l); ++seen) {
    EXPECT_NE(l.find("dev vxr0"), std::string::npos) << l;
  }
  EXPECT_EQ(seen, 3) << r.reports;
}

TEST(LaunchInNamespace, NoRestartWhenTurnedOffOrWhenANewClientWouldFailAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> flags;
    int wantStatus;
    const char* wantLine;  // in the launcher's output, or empty
    int runs = 1;
  };
  const Case cases[] = {
      {"--reconnect=false", "lost,wait", {"--reconnect=false"}, 1, "VPN stopped: unknown VPN session"},
      // The client says so by its exit status, asked for by the environment; the one line
      // says what it said and what to change.
      {"token refused", "token,wait", {}, kGaveUpExitStatus,
       "launch: client ended (exit status 3: VPN stopped: authentication failed); not restarting: "
       "a new one would end alike: give the server's token; the routes and vxr0 are removed"},
      {"token refused, no restarts", "token,wait", {"--reconnect=false"}, kGaveUpExitStatus,
       "VPN stopped: authentication failed\nwhat to change: give the server's token"},
      {"configuration error", "config,wait", {}, 2, "invalid --vpn-ipv4"},
      // Given addresses that another client holds: an OPEN refused for now, three times in a
      // row, is refused for good.
      {"addresses held by another client", "inuse,inuse,inuse,wait",
       {"--vpn-ipv4", "10.123.0.7", "--vpn-ipv6", "fd7a:5665:786c:6f72::7"}, kGaveUpExitStatus,
       "launch: client ended (exit status 5: VPN stopped: client VPN address already in use), its "
       "OPEN refused 3 times in a row; not restarting: a new one would end alike: give this one "
       "its own --vpn-ipv4; the routes and vxr0 are removed",
       3},
  };
  for (const Case& c : cases) {
    RestartRun r = runRestarts(c.script, c.flags);
    if (r.status == 77) GTEST_SKIP() << "cannot make a network namespace";
    EXPECT_EQ(r.status, c.wantStatus) << c.name << "\n" << r.log;
    EXPECT_EQ(r.runs, c.runs) << c.name << "\n" << r.log;
    if (c.runs == 1) {
      EXPECT_EQ(r.log.find("restarting in"), std::string::npos) << c.name << "\n" << r.log;
    }
    EXPECT_NE(r.log.find(c.wantLine), std::string::npos) << c.name << "\n" << r.log;
    // Whatever the end, the client's words reach the log once.
    const size_t stopped = r.log.rfind("VPN stopped: ");
    if (stopped != std::string::npos && c.runs == 1) {
      EXPECT_EQ(r.log.find("VPN stopped: "), stopped) << c.name << "\n" << r.log;
    }
  }
}

// The server silent across clients: clients whose OPEN goes unanswered make one line once
// the silence is a few seconds old, not one per client, and the session that opens after
// them one line with how long the server was away.
TEST(LaunchInNamespace, AServerThatNoClientReachesIsToldOnceAcrossClients) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  RestartRun r = runRestarts("unreached,unreached,ready", {});
  if (r.status == 77) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.runs, 3) << r.log;
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = r.log.find(what); at != std::string::npos; at = r.log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("VPN stopped: dial tcp 192.0.2.1:53: Connection refused"), 1u) << r.log;
  EXPECT_EQ(count("launch: server unreachable since "), 1u) << r.log;
  EXPECT_EQ(count(", retrying\n"), 1u) << r.log;
  EXPECT_EQ(count("launch: server reachable again after "), 1u) << r.log;
  EXPECT_LT(r.log.find("launch: server unreachable since "), r.log.find("VPN READY")) << r.log;
  EXPECT_LT(r.log.find("VPN READY"), r.log.find("launch: server reachable again after ")) << r.log;
}

// With addresses of its own choice the launcher takes others when the server has them in use,
// at once and without a restart's pause, the interface's with them; given ones it keeps.
TEST(LaunchInNamespace, PicksOtherAddressesWhenThePickedOnesAreInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const auto t0 = std::chrono::steady_clock::now();
  RestartRun r = runRestarts("inuse,inuse,wait", {});
  if (r.status == 77) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "no pause";
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.runs, 3) << r.log;
  std::istringstream lines(r.reports);
  std::set<std::string> addresses;
  for (std::string l; std::getline(lines, l);) {
    const size_t open = l.find('('), close = l.find(')');
    ASSERT_NE(close, std::string::npos) << l;
    const std::string seen = l.substr(open + 1, close - open - 1);  // "ADDRESS 1": on the interface once
    EXPECT_EQ(seen.substr(seen.size() - 2), " 1") << "the client's address is the interface's: " << r.reports << r.log;
    addresses.insert(seen.substr(0, seen.find(' ')));
  }
  EXPECT_EQ(addresses.size(), 3u) << r.reports;
  EXPECT_NE(r.log.find("in use for another client; trying 10.123."), std::string::npos) << r.log;

  RestartRun given = runRestarts("inuse,wait", {"--vpn-ipv4", "10.123.0.7", "--vpn-ipv6", "fd7a:5665:786c:6f72::7"});
  EXPECT_EQ(given.runs, 2) << given.log;
  EXPECT_NE(given.log.find("restarting in 1s"), std::string::npos) << "an ordinary failure\n" << given.log;
  size_t kept = 0;
  for (size_t at = given.reports.find("(10.123.0.7 1)"); at != std::string::npos;
       at = given.reports.find("(10.123.0.7 1)", at + 1)) {
    ++kept;
  }
  EXPECT_EQ(kept, 2u) << given.reports;
  EXPECT_EQ(given.reports.find("in use for another"), std::string::npos);
}

// The launcher reads no meaning into the client's words: the same line with the ordinary
// failure status is restarted like any other failure.
TEST(LaunchInNamespace, RestartsWhenOnlyTheTextSaysRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  RestartRun r = runRestarts("tokentext,wait", {});
  if (r.status == 77) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.runs, 2) << r.log;
  EXPECT_NE(r.log.find("(exit status 1: VPN stopped: authentication failed); restarting in 1s"),
            std::string::npos)
      << r.log;
}

}  // namespace
}  // namespace vx::launch
