// The host setup runs once on the main thread before any other server task exists, so
// nothing here takes a lock. Every external program is started with posix_spawn from an
// argument list: a flag value can only ever become one argument, never a command.
#include "cmd/vexlortcp-vpn-server/linux_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "internal/common/address_plan.h"
#include "internal/common/exec.h"
#include "internal/common/output.h"
#include "internal/common/tun_open.h"

namespace vx::server {

namespace {

// The firewall rules: check lists; the add list has "-A" where the check has "-C".
std::vector<std::string> addListOf(std::vector<std::string> check) {
  // Deriving the add list from the check list keeps the two identical apart from the action, so a
  // rule added once is found by the next check.
  std::replace(check.begin(), check.end(), std::string("-C"), std::string("-A"));
  return check;
}

void ensureRules(debugStats* debug, const std::string& program, const std::string& net,
                 const std::string& ifname) {
  // The first rule rewrites the source of traffic from the VPN network, the second lets packets
  // from the interface be forwarded, and the third lets packets out to it only if they belong to a
  // known connection. The nat table must be named; FORWARD is in the default table.
  const std::vector<std::vector<std::string>> checks = {
      {"-t", "nat", "-C", "POSTROUTING", "-s", net, "-j", "MASQUERADE"},
      {"-C", "FORWARD", "-i", ifname, "-j", "ACCEPT"},
      {"-C", "FORWARD", "-o", ifname, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
       "ACCEPT"},
  };
  for (const auto& check : checks) ensureRule(debug, program, check, addListOf(check));
}

}  // namespace

Result<std::shared_ptr<TunDevice>> openTun(const std::string& ifname) {
  Result<int> fd = openTunInterface(ifname);
  if (!fd) return fd.error().cause();  // the system's reason alone
  return newFdTunDevice(*fd, ifname);
}

Error run(const std::string& program, const std::vector<std::string>& args) {
  // The program's output is dropped on success; only a failure is passed on.
  Result<std::string> out = runProgram(program, args);
  return out ? Error() : out.error();
}

void ensureRule(debugStats* debug, const std::string& program,
                const std::vector<std::string>& checkArgs,
                const std::vector<std::string>& addArgs) {
  // The check exits with 0 when the rule is already there, which keeps restarts from piling up
  // duplicates. Any other outcome, including a program that could not start or was killed by a
  // signal, leads to the add.
  Result<pid_t> pid = spawnProgram(program, checkArgs, -1);
  if (pid.ok()) {
    int status = waitChild(*pid);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  }
  // A rule that cannot be added is only logged, so the host setup carries on.
  if (Error err = run(program, addArgs)) logf(debug, "NAT rule warning: %s", err.message().c_str());
}

Error enableSwitch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[16];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n > 0 && trimSpace(std::string_view(buf, static_cast<size_t>(n))) == "1") return {};
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  static constexpr char kOn[] = {'1', '\n'};
  ssize_t n;
  do {
    n = ::write(fd, kOn, sizeof kOn);
  } while (n < 0 && errno == EINTR);
  int writeErr = errno;
  int closeRc = ::close(fd);
  int closeErr = errno;
  if (n < 0) return errnoError("write " + path + ": ", writeErr);
  if (static_cast<size_t>(n) != sizeof kOn) return Error::make("write " + path + ": short write");
  if (closeRc != 0 && closeErr != EINTR) return errnoError("close " + path + ": ", closeErr);
  return {};
}

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string& ifname, int64_t mtu,
                                                 bool autoNAT, debugStats* debug) {
  return setupLinuxVPN(ifname, mtu, autoNAT, debug, HostSetupEnv{});
}

Result<std::shared_ptr<TunDevice>> setupLinuxVPN(const std::string& ifname, int64_t mtu,
                                                 bool autoNAT, debugStats* debug,
                                                 const HostSetupEnv& env) {
  Result<std::shared_ptr<TunDevice>> opened = env.openTun(ifname);
  if (!opened.ok()) return Error::wrap("open /dev/net/tun: ", opened.error());
  std::shared_ptr<TunDevice> tun = std::move(opened).value();
  auto fail = [&tun](Error err) -> Result<std::shared_ptr<TunDevice>> {
    tun->close();
    return err;
  };

  const std::vector<std::vector<std::string>> ipCommands = {
      {"link", "set", "dev", ifname, "mtu", std::to_string(mtu)},
      {"addr", "replace", addrplan::serverIPv4Cidr(), "dev", ifname},
      {"-6", "addr", "replace", addrplan::serverIPv6Cidr(), "dev", ifname},
      {"link", "set", "dev", ifname, "up"},
  };
  for (const auto& args : ipCommands) {
    if (Error err = run("ip", args)) return fail(err);
  }

  // Forwarding is switched on whether or not auto-NAT is: it only decides about the rules.
  if (Error err = enableSwitch(env.ipv4Forwarding)) {
    return fail(Error::wrap("enable IPv4 forwarding: ", err));
  }
  if (Error err = enableSwitch(env.ipv6Forwarding)) {
    return fail(Error::wrap("enable IPv6 forwarding: ", err));
  }
  if (!autoNAT) return tun;

  if (!lookPath("iptables")) {
    return fail(Error::make(
        "iptables not found; install iptables or start with --auto-nat=false and configure NAT "
        "yourself"));
  }
  ensureRules(debug, "iptables", addrplan::netIPv4Cidr(), ifname);

  if (!lookPath("ip6tables")) {
    logf(debug, "WARNING: ip6tables not found; IPv6 Internet access needs manual routing/NAT");
    return tun;
  }
  ensureRules(debug, "ip6tables", addrplan::netIPv6Cidr(), ifname);
  return tun;
}

}  // namespace vx::server
