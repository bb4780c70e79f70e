#include "cmd/vexlortcp-vpn-launch/options.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/vexlortcp-vpn-client/options.h"
#include "cmd/vexlortcp-vpn-launch/config.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "internal/common/address_plan.h"
#include "internal/common/exec.h"
#include "internal/common/ipaddr.h"
#include "internal/common/quote.h"

namespace vx::launch {

namespace {

constexpr const char* kProgram = "vexlortcp-vpn-launch";
constexpr const char* kClientProgram = "vexlortcp-vpn-client";

LaunchStart stop(int status, std::string err) {
  LaunchStart s;
  s.status = status;
  s.err = std::move(err);
  return s;
}

// The first line of a text, without its line feed.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string findClientProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = dir.find_last_of('/');
  dir = dir.substr(0, slash == std::string::npos ? 0 : slash);
  for (const std::string& c :
       {dir + "/" + kClientProgram, dir + "/../vexlortcp-vpn-client/" + kClientProgram}) {
    if (!dir.empty() && isExecutableFile(c)) return c;
  }
  return lookPath(kClientProgram).value_or("");
}

std::span<const FlagDef> launcherFlags() {
  static const std::vector<FlagDef> table = {
      textFlag("tun-name", "vexlortcp-c0", "TUN interface to create or attach"),
      textFlag("vpn-ipv4", "",
               "client VPN IPv4 address (set with /16; default: a random one of 10.123.0.0/16, "
               "another when the server has it in use)"),
      textFlag("vpn-ipv6", "",
               "client VPN IPv6 address (set with /64; default: a random one of "
               "fd7a:5665:786c:6f72::/64)"),
      intFlag("vpn-mtu", 1280, "TUN MTU, also announced by the client"),
      boolFlag("route-default", false,
               "route all IPv4 and IPv6 traffic into the tunnel, keeping the server reachable "
               "outside it"),
      textFlag("route", "", "route this network (CIDR) into the tunnel; repeatable"),
      textFlag("dns", "",
               "use this resolver (an address) while the tunnel is up, routed into the tunnel; "
               "repeatable"),
      intFlag("fwmark", kDefaultFwmark,
              "with --route-default: the firewall mark of the client's connections and the "
              "routing table of the tunnel's default route (policy routing); 0: host routes to "
              "the server instead"),
      textFlag("client", "", "client program (default: vexlortcp-vpn-client next to this program)"),
      boolFlag("handoff", false,
               "pass the TUN descriptor over the hand-off socket, as the Android app does"),
      textFlag("handoff-socket", "", "hand-off socket path (default: in a new private directory)"),
      boolFlag("tun-offload", true,
               "open the interface with segmentation offload where the kernel allows it (the "
               "client then reads and writes large TCP/UDP segments); false: a plain one, as "
               "Android gives"),
      boolFlag("reconnect", true,
               "restart the client when it ends with an error (a lost session, a server restart, a "
               "crash), after 1 s growing to 30 s; the interface and routes stay meanwhile"),
      textFlag("state-dir", "",
               "directory for the client's session file, the status and the record of what the "
               "launcher made, so that a launcher or down can clear up after a killed one "
               "(default: /run/vexlortcp-launch as root, else $XDG_RUNTIME_DIR/vexlortcp-launch "
               "or /tmp/vexlortcp-launch-UID)"),
      boolFlag("daemon", false,
               "go to the background once the tunnel is up, its lines in the state directory"),
      boolFlag("version", false, "print the version and exit"),
  };
  return table;
}

const ConfigVocabulary& configVocabulary() {
  static const ConfigVocabulary v = [] {
    ConfigVocabulary c;
    c.launcher = launcherFlags();
    c.client = client::clientFlags();
    c.repeatable = {"route", "dns"};
    c.notAllowed.assign(std::begin(kClientFlagsOfTheLauncher), std::end(kClientFlagsOfTheLauncher));
    return c;
  }();
  return v;
}

LaunchStart readLaunchCommandLine(const std::vector<std::string>& args, std::string_view version,
                                  const std::optional<std::string>& token) {
  FlagSet flags(kProgram);
  flags.define(launcherFlags());
  if (Error err = flags.parse(args)) {
    if (isHelpRequest(err)) {
      LaunchStart help;
      help.out = std::string("Usage: ") + kProgram +
                 " [launcher flags] -- [client flags]\n"
                 "       " + kProgram + " up [--daemon] NAME|FILE\n"
                 "       " + kProgram + " down NAME|FILE\n"
                 "       " + kProgram + " status [NAME|FILE]\n\n"
                 "Makes the TUN interface, routes into it and runs vexlortcp-vpn-client on it; the\n"
                 "flags after \"--\" go to the client unchanged. Example:\n\n"
                 "  " + kProgram + " --route-default -- --server-host vpn.example.net --token-file "
                 "/etc/vexlortcp/client.token\n\n"
                 "up, down and status read /etc/vexlortcp/NAME.conf (or FILE): one \"key = value\"\n"
                 "a line, each key a flag of the launcher or the client without its dashes.\n\n" +
                 flags.usage();
      return help;
    }
    return stop(2, err.message() + "\n" + flags.usage());
  }
  if (flags.boolean("version")) {
    LaunchStart v;
    v.out = std::string(kProgram) + " " + std::string(version) + "\n";
    return v;
  }
  auto usageError = [&flags](const std::string& msg) { return stop(2, msg + "\n" + flags.usage()); };

  LaunchOptions o;
  o.routes = flags.occurrences("route");
  for (const std::string& r : o.routes) {
    if (Error err = checkCIDR(r)) return usageError(err.message());
  }
  if (flags.isSet("vpn-ipv4")) {
    std::optional<IPAddr> a4 = IPAddr::parse(flags.text("vpn-ipv4"));
    if (!a4 || !a4->is4()) return usageError("invalid --vpn-ipv4");
    o.vpnIPv4 = a4->toString();
  }
  if (flags.isSet("vpn-ipv6")) {
    std::optional<IPAddr> a6 = IPAddr::parse(flags.text("vpn-ipv6"));
    if (!a6 || a6->is4() || a6->is4In6() || !a6->zone().empty()) return usageError("invalid --vpn-ipv6");
    o.vpnIPv6 = a6->toString();
  }
  o.mtu = flags.integer("vpn-mtu");
  if (o.mtu < 576 || o.mtu > 65535) return usageError("--vpn-mtu must be 576-65535");
  o.tunName = flags.text("tun-name");
  if (o.tunName.empty() || o.tunName.size() >= IFNAMSIZ) {
    return usageError("--tun-name must be 1-15 bytes");
  }
  for (const std::string& d : flags.occurrences("dns")) {
    std::optional<IPAddr> a = IPAddr::parse(d);
    if (!a || !a->zone().empty() || a->is4In6()) {
      return usageError("invalid --dns " + quote(d) + "; want an IPv4 or IPv6 address");
    }
    if (std::find(o.dns.begin(), o.dns.end(), a->toString()) == o.dns.end()) {
      o.dns.push_back(a->toString());
    }
  }
  o.fwmark = flags.integer("fwmark");
  if (o.fwmark < 0 || o.fwmark > 0xffffffffLL) return usageError("--fwmark must be 0-4294967295");

  o.clientArgs = flags.rest();
  for (const char* own : kClientFlagsOfTheLauncher) {
    if (!client::clientFlagValues(o.clientArgs, own).empty()) {
      return usageError(std::string("--") + own +
                        " is the launcher's to set; give the launcher's flags before \"--\"");
    }
  }
  // The client's own reading of its flags: what the launcher needs of them, and where the
  // reading stops (what follows is ignored by the client, and so is not passed on).
  FlagSet clientFlags("vexlortcp-vpn-client");
  clientFlags.define(client::clientFlags());
  const bool clientParsed = !clientFlags.parse(o.clientArgs).failed();
  if (clientParsed) {
    size_t used = o.clientArgs.size() - clientFlags.rest().size();
    if (used > 0 && used <= o.clientArgs.size() && o.clientArgs[used - 1] == "--") --used;
    o.clientArgs.resize(used);
    o.serverHost = clientFlags.text("server-host");
    o.serverPort = clientFlags.integer("server-port");
    // A list the client would refuse is left to the client's own check below.
    if (Result<std::vector<client::ServerEntry>> list =
            client::parseServerList(o.serverHost, o.serverPort)) {
      o.servers = std::move(list).value();
    }
    o.tls = clientFlags.boolean("tls");
    o.tlsServerNameGiven = !clientFlags.text("tls-server-name").empty();
  }
  o.routeDefault = flags.boolean("route-default");
  if (o.routeDefault && o.serverHost.empty() && clientParsed) {
    return usageError("--route-default needs the client's --server-host after \"--\"");
  }

  // Every check of the client's, on the command line it will get, before anything is made.
  LaunchOptions probe = o;
  probe.vpnIPv4 = o.vpnIPv4.empty() ? addrplan::kClientIPv4Text : o.vpnIPv4;
  probe.vpnIPv6 = o.vpnIPv6.empty() ? addrplan::kClientIPv6Text : o.vpnIPv6;
  probe.fwmark = 0;
  std::vector<std::string> checkArgs = clientArguments(probe, ClientRun{0, "", "", 0, "", -1});
  if (token) checkArgs.insert(checkArgs.end() - static_cast<std::ptrdiff_t>(o.clientArgs.size()), "--token=" + *token);
  const client::ClientStart checked = client::readClientCommandLine(checkArgs, version);
  if (!checked.options) {
    // Help or the version asked of the client, or its configuration error: as it says it.
    LaunchStart c;
    c.status = checked.status;
    c.out = checked.out;
    c.err = checked.err;
    return c;
  }

  o.clientPath = flags.text("client");
  if (o.clientPath.empty()) {
    o.clientPath = findClientProgram();
    if (o.clientPath.empty()) {
      return stop(1, std::string("launch: ") + kClientProgram +
                         " not found next to the launcher or on PATH; give --client PATH\n");
    }
  }
  if (!isExecutableFile(o.clientPath)) {
    return stop(1, "launch: client " + o.clientPath + " is not an executable file\n");
  }

  o.handoff = flags.boolean("handoff");
  o.tunOffload = flags.boolean("tun-offload");
  o.handoffSocket = flags.text("handoff-socket");
  o.reconnect = flags.boolean("reconnect");
  o.daemon = flags.boolean("daemon");
  o.stateDir = flags.text("state-dir").empty() ? defaultStateDir() : flags.text("state-dir");
  o.token = token;
  LaunchStart run;
  if (!client::clientFlagValues(o.clientArgs, "token").empty()) {
    run.warn = "launch: --token puts the token in the process list, where every local user can "
               "read it; give --token-file FILE (mode 0600) instead\n";
  }
  run.options = std::move(o);
  return run;
}

std::vector<std::string> clientArguments(const LaunchOptions& o, const ClientRun& r) {
  std::vector<std::string> a;
  if (o.handoff) {
    a = {"--tun-fd-socket", r.handoffSocket};
  } else {
    a = {"--tun-fd", std::to_string(r.tunFd)};
  }
  a.insert(a.end(), {"--vpn-ipv4", o.vpnIPv4, "--vpn-ipv6", o.vpnIPv6, "--vpn-mtu",
                     std::to_string(o.mtu), "--session-file", r.sessionFile});
  // Bulk mode unless the client flags say otherwise (--bulk=false after "--", the later
  // value wins): the launcher talks to our server, and against a base server the client
  // falls back by itself.
  a.push_back("--bulk");
  if (r.fwmark != 0) a.insert(a.end(), {"--fwmark", std::to_string(r.fwmark)});
  if (r.offloadHeader) a.push_back("--tun-offload");
  // Only a list of servers has a place to begin at; one server's command line stays as it was.
  if (o.servers.size() > 1 && r.serverStart >= 0) {
    a.insert(a.end(), {"--server-start", std::to_string(r.serverStart)});
  }
  a.insert(a.end(), o.clientArgs.begin(), o.clientArgs.end());
  // Last, so that they win over the user's: the address of the server's name (the
  // certificate is still checked against the name), and the token's pipe.
  if (!r.serverAddress.empty()) {
    a.push_back("--server-host=" + r.serverAddress);
    // One name stands for the certificate; a list is pinned only where no name is needed.
    if (o.tls && !o.tlsServerNameGiven && o.servers.size() <= 1) {
      a.push_back("--tls-server-name=" + (o.servers.empty() ? o.serverHost : o.servers[0].host));
    }
  }
  if (r.tokenFd >= 0) a.push_back("--token-file=/dev/fd/" + std::to_string(r.tokenFd));
  return a;
}

std::vector<std::string> clientArguments(const LaunchOptions& o, int tunFd,
                                         const std::string& handoffSocket,
                                         const std::string& sessionFile) {
  ClientRun r;
  r.tunFd = tunFd;
  r.handoffSocket = handoffSocket;
  r.sessionFile = sessionFile;
  return clientArguments(o, r);
}

namespace {

// The configuration's command line without the arguments of one line.
ConfigCommandLine without(const ConfigCommandLine& cl, int line) {
  ConfigCommandLine out;
  for (size_t i = 0; i < cl.args.size(); ++i) {
    if (cl.lineOf[i] == line && line != 0) continue;
    out.args.push_back(cl.args[i]);
    out.lineOf.push_back(cl.lineOf[i]);
  }
  if (cl.tokenLine != line) {
    out.token = cl.token;
    out.tokenLine = cl.tokenLine;
  }
  return out;
}

// A problem of the command line, in the words of a file: its first line, without the
// command line's own advice on where a flag goes.
std::string asFileProblem(const LaunchStart& s) {
  std::string msg = firstLine(s.err.empty() ? s.out : s.err);
  if (msg.rfind("launch: ", 0) == 0) msg.erase(0, 8);
  for (const std::string_view tail : {std::string_view(" after \"--\""),
                                      std::string_view("; give the launcher's flags before \"--\"")}) {
    if (const size_t at = msg.find(tail); at != std::string::npos) msg.erase(at, tail.size());
  }
  return msg;
}

// The lines that cause the first problem of the whole command line: those without which it
// is gone; failing that, those without which another problem shows that does not name the
// line's own key (the problem was theirs, and a later one shows).
std::vector<int> blame(const ParsedConfig& config, const ConfigCommandLine& cl,
                       const std::string& problem, std::string_view version) {
  std::vector<int> gone, changed;
  for (const ConfigLine& l : config.lines) {
    const LaunchStart s = [&] {
      const ConfigCommandLine w = without(cl, l.line);
      return readLaunchCommandLine(w.args, version, w.token);
    }();
    if (s.options) {
      gone.push_back(l.line);
      continue;
    }
    const std::string now = asFileProblem(s);
    if (now != problem && now.find("--" + l.key) == std::string::npos) changed.push_back(l.line);
  }
  return gone.empty() ? changed : gone;
}

}  // namespace

LaunchStart readLaunchConfigText(const std::string& path, std::string_view text,
                                 std::string_view version) {
  const ParsedConfig config = parseConfig(text, configVocabulary());
  if (!config.problems.empty()) {
    std::string err;
    for (const ConfigProblem& p : config.problems) err += formatProblem(path, p) + "\n";
    return stop(2, err);
  }
  const ConfigCommandLine cl = configCommandLine(config);
  LaunchStart s = readLaunchCommandLine(cl.args, version, cl.token);
  if (s.options) {
    s.options->configPath = path;
    return s;
  }
  const std::string problem = asFileProblem(s);
  const std::vector<int> lines = blame(config, cl, problem, version);
  std::string err;
  if (lines.empty()) {
    err = formatProblem(path, {0, problem}) + "\n";
  } else {
    for (int line : lines) err += formatProblem(path, {line, problem}) + "\n";
  }
  return stop(s.status == 0 ? 2 : s.status, err);
}

LaunchStart readLaunchConfig(const std::string& path, std::string_view version) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return stop(2, errnoError(path + ": ", errno).message() + "\n");
  struct stat st;
  std::string text;
  Error bad;
  if (::fstat(fd, &st) != 0) {
    bad = errnoError(path + ": ", errno);
  } else if (!S_ISREG(st.st_mode)) {
    bad = Error::make(path + ": not a regular file");
  } else if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 0022) != 0) {
    // It names the client program that runs with the launcher's privileges.
    bad = Error::make(path + ": must belong to this user or root and be writable by nobody else");
  } else if (st.st_size > 1024 * 1024) {
    bad = Error::make(path + ": larger than 1 MiB; not a configuration file");
  } else {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bad = errnoError(path + ": read: ", errno);
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (bad) return stop(2, bad.message() + "\n");
  LaunchStart s = readLaunchConfigText(path, text, version);
  if (s.options && s.options->token && (st.st_mode & 0044) != 0) {
    s.warn += "launch: " + path + " holds the token and other users may read it; chmod 600 it\n";
  }
  return s;
}

}  // namespace vx::launch
