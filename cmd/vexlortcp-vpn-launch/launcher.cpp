// One thread. Setup runs first (the state lock, what a killed launcher left, interface,
// routes), then the client is started and the main loop waits on the client's standard
// output and error and a signalfd for SIGINT, SIGTERM and SIGCHLD, which stay blocked in the
// launcher so that none is lost between polls. When the client ends with an error the loop
// waits out the restart pause on the same signalfd (and drops what the kernel routes into
// the interface meanwhile) and starts a new one; the interface and routes stay until the
// launcher itself ends. It says why a client ended once (the client's own last words are
// held for that, client_lines.h) and the server's silence across clients once (outage.h),
// and keeps the tunnel's state in its status record and systemd's STATUS= line.
#include "cmd/vexlortcp-vpn-launch/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "cmd/vexlortcp-vpn-client/server_list.h"
#include "cmd/vexlortcp-vpn-launch/addresses.h"
#include "cmd/vexlortcp-vpn-launch/child.h"
#include "cmd/vexlortcp-vpn-launch/client_lines.h"
#include "cmd/vexlortcp-vpn-launch/dns.h"
#include "cmd/vexlortcp-vpn-launch/interface.h"
#include "cmd/vexlortcp-vpn-launch/log.h"
#include "cmd/vexlortcp-vpn-launch/outage.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "cmd/vexlortcp-vpn-launch/status.h"
#include "internal/common/exec.h"
#include "internal/common/fd_passing.h"
#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/common/quote.h"
#include "internal/protocol/messages.h"

namespace vx::launch {

namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// The client waits 10 s for the hand-off connection; announcing the socket comes first.
constexpr auto kReadyWait = std::chrono::seconds(15);
// A session that ran this long worked: the next restart waits 1 s again.
constexpr auto kWorkingSession = std::chrono::minutes(1);

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// What ends the wait for the client or for the next restart.
struct ClientEnd {
  int status = 0;             // wait status
  bool stopAsked = false;     // SIGINT or SIGTERM reached the launcher
  bool worked = false;        // the session ran a minute or more
  std::string lastErrorLine;  // the client's last line on standard error
};

// SIGINT or SIGTERM read from the signalfd; other signals (SIGCHLD) are only wake-ups.
std::optional<int> readStopSignal(int signalFd) {
  signalfd_siginfo si;
  if (::read(signalFd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) return std::nullopt;
  const int sig = static_cast<int>(si.ssi_signo);
  if (sig == SIGINT || sig == SIGTERM) return sig;
  return std::nullopt;
}

class Launcher {
 public:
  explicit Launcher(const LaunchOptions& o)
      : o_(o),
        files_(StateFiles::forInterface(o.stateDir, o.tunName)),
        routes_(o.tunName, files_.routes()),
        dns_(o.tunName, files_.dns(), files_.resolvConf()),
        status_(files_.status()),
        handoffSocket_(o.handoffSocket) {}
  int run();

 private:
  Error setUp();
  Error resolveServer();
  Error addRoutes();
  void warnAboutResolvers();
  void pickAddresses(bool again);
  Result<Child> startClient(int* tokenFd);
  ClientEnd supervise(Child& child);
  bool waitBeforeRestart(std::chrono::seconds delay);
  void handleLine(const std::string& line, Child& child);
  // The tunnel's state in the record and in systemd's STATUS= line.
  void tellState(TunnelPhase phase, const std::string& reason, const std::string& statusLine);
  // After an end that is restarted: the line (once per reason) and the state.
  void tellRestart(const AfterEnd& next, const std::string& ended, std::chrono::seconds delay);
  // After an end that no restart would mend: the one line that says so and what to change;
  // the reason for the record.
  std::string tellGivingUp(const AfterEnd& next, const std::string& ended, int refusedInARow);
  void cleanup(const std::string& why);

  const LaunchOptions& o_;
  const StateFiles files_;
  Routes routes_;
  TunnelDns dns_;
  StatusFile status_;
  // Held for the whole run, so that the interface and its routes stay while no client
  // runs: packets for the tunnel are then dropped here, never sent on another route.
  std::optional<TunInterface> tun_;
  int signalFd_ = -1;
  std::string handoffSocket_;
  std::string handoffDir_;  // made for the hand-off socket when none was given
  bool waitingReady_ = false;
  Clock::time_point readyDeadline_;
  std::optional<Clock::time_point> sessionUp_;
  Clock::time_point clientStarted_{};
  uint64_t droppedWhileDown_ = 0;
  Outage outage_;
  ClientLines lines_;
  std::string lastEnded_;  // the last end told, until a session opens
  std::string ipv4_, ipv6_;  // the client's addresses now
  bool pickedIPv4_ = false, pickedIPv6_ = false;
  std::vector<std::string> triedAddresses_;
  int addressTries_ = 0;
  std::vector<std::string> serverAddrs_;  // with the default route or DNS: resolved once
  std::string serverPin_;                 // the address the client gets for the server's name
  // With a list of servers: where the next client begins, and what the last one said.
  int64_t serverStart_ = 0;
  std::optional<int64_t> nextServer_;
  int64_t mark_ = 0;                      // the lanes' mark, with policy routing
};

void relayErr(const std::string& line) { writeStderr(line + "\n"); }

// A client that was killed left its session open on the server, holding the VPN addresses
// until the server expires it: close it before a new client asks for the same addresses.
void closeLeftSession(const StateFiles& files, int64_t fwmark) {
  Result<std::optional<client::SessionRecord>> rec = client::readSessionFile(files.session());
  if (!rec) {
    errLine(rec.error().message());
    return;
  }
  if (!rec->has_value()) return;
  const std::string tag = protocol::shortSessionTag((*rec)->sid);
  if (Error err = closeSession(**rec, std::chrono::seconds(3), fwmark)) {
    // Kept: the next start tries again. The server expires the session in the end.
    errLine("could not close the earlier session " + tag + ": " + err.message());
    return;
  }
  logLine("closed the earlier session " + tag + " at " + (*rec)->server);
  ::unlink(files.session().c_str());
}

void Launcher::pickAddresses(bool again) {
  if (!again) {
    pickedIPv4_ = o_.vpnIPv4.empty();
    pickedIPv6_ = o_.vpnIPv6.empty();
    ipv4_ = o_.vpnIPv4;
    ipv6_ = o_.vpnIPv6;
  }
  triedAddresses_.insert(triedAddresses_.end(), {ipv4_, ipv6_});
  if (pickedIPv4_) ipv4_ = pickIPv4(systemRandomBits, triedAddresses_);
  if (pickedIPv6_) ipv6_ = pickIPv6(systemRandomBits, triedAddresses_);
  TunnelRecord& r = status_.record();
  r.ipv4 = ipv4_;
  r.ipv6 = ipv6_;
  r.picked = pickedIPv4_ || pickedIPv6_;
}

// The server's addresses, looked up once before the routes and the resolvers change: the
// client is then given the address for the name, so that a restart needs no lookup that
// the tunnel's own routes or resolvers would have to carry.
Error Launcher::resolveServer() {
  if (!o_.routeDefault && o_.dns.empty()) return Error();
  if (o_.servers.size() <= 1) {
    // A port written with the host stays with the address it is pinned to.
    const client::ServerEntry* e = o_.servers.empty() ? nullptr : &o_.servers.front();
    const std::string host = e != nullptr ? e->host : o_.serverHost;
    Result<std::vector<std::string>> addrs = resolveServerHost(host);
    if (!addrs) return addrs.error();
    serverAddrs_ = *addrs;
    if (!IPAddr::parse(host)) {
      serverPin_ = serverAddrs_.front();
      if (e != nullptr && e->host != o_.serverHost) {
        serverPin_ = client::ServerEntry{serverPin_, e->port}.address();
      }
      logLine("server " + host + " is " + serverAddrs_.front() +
              (serverAddrs_.size() > 1 ? " (the first of " + std::to_string(serverAddrs_.size()) + ")" : ""));
    }
    return Error();
  }
  // A list: the addresses of every server get their routes, since a restart may take the
  // client to any of them. Each name is pinned to its first address, as one server's is,
  // unless the certificates are checked against the names (TLS without --tls-server-name):
  // then the names stay, and each start looks them up.
  const bool pin = !o_.tls || o_.tlsServerNameGiven;
  std::string list;
  bool pinned = false;
  for (const client::ServerEntry& e : o_.servers) {
    Result<std::vector<std::string>> addrs = resolveServerHost(e.host);
    if (!addrs) return addrs.error();
    for (const std::string& a : *addrs) {
      if (std::find(serverAddrs_.begin(), serverAddrs_.end(), a) == serverAddrs_.end()) {
        serverAddrs_.push_back(a);
      }
    }
    client::ServerEntry given = e;
    if (pin && !IPAddr::parse(e.host)) {
      given.host = addrs->front();
      pinned = true;
      logLine("server " + e.host + " is " + given.host);
    }
    list += (list.empty() ? "" : ",") + given.address();
  }
  if (pinned) serverPin_ = list;
  return Error();
}

Error Launcher::addRoutes() {
  TunnelRecord& r = status_.record();
  if (o_.routeDefault) {
    std::string why = o_.fwmark == 0 ? "" : policyRoutingUnavailable(o_.fwmark, serverAddrs_);
    if (o_.fwmark != 0 && why.empty()) {
      if (Error err = routes_.addPolicyDefault(o_.fwmark)) {
        why = err.message();
      } else {
        mark_ = o_.fwmark;
        r.routing = strprintf("default (policy routing: mark 0x%llx, table %lld)",
                              static_cast<unsigned long long>(mark_), static_cast<long long>(mark_));
      }
    }
    if (mark_ == 0) {
      if (!why.empty()) logLine("no policy routing (" + why + "): host routes to the server instead");
      if (Error err = routes_.addServerHostRoutes(serverAddrs_)) return err;
      if (Error err = routes_.addDefaultHalves()) return err;
      r.routing = "default (host routes to the server)";
    }
  }
  for (const std::string& cidr : o_.routes) {
    if (Error err = routes_.addTunRoute(cidr)) return err;
    r.routes.push_back(cidr);
  }
  for (const std::string& d : o_.dns) {
    // The server itself is reached outside the tunnel; a resolver there stays outside too.
    if (std::find(serverAddrs_.begin(), serverAddrs_.end(), d) != serverAddrs_.end()) {
      logLine("the resolver " + d + " is the server's own address: reached outside the tunnel");
      continue;
    }
    if (Error err = routes_.addTunRoute(d)) return err;
  }
  return Error();
}

// With every route into the tunnel and no resolvers of its own, the host's resolvers may
// stay outside it: their queries then go around the tunnel.
void Launcher::warnAboutResolvers() {
  if (!o_.routeDefault || !o_.dns.empty()) return;
  std::ifstream in("/etc/resolv.conf");
  std::stringstream text;
  text << in.rdbuf();
  for (const std::string& ns : nameservers(text.str())) {
    const bool v6 = ns.find(':') != std::string::npos;
    Result<std::string> got = runIp({v6 ? "-6" : "-4", "-o", "route", "get", ns});
    Result<RouteToHost> path = got.ok() ? parseRouteGet(*got) : Result<RouteToHost>(got.error());
    if (path.ok() && path->dev == o_.tunName) continue;
    errLine("the resolver " + ns + " of /etc/resolv.conf stays outside the tunnel, so name lookups "
            "go around it: give --dns ADDR (dns = ADDR in a file); a resolver on a private "
            "address behind the server needs --allow-private on the server");
  }
}

Error Launcher::setUp() {
  routes_.removeStale();
  dns_.revert();
  closeLeftSession(files_, 0);
  TunnelRecord& r = status_.record();
  r.pid = static_cast<int>(::getpid());
  r.config = o_.configPath;
  r.tun = o_.tunName;
  r.server = o_.servers.size() > 1 ? o_.serverHost
                                   : joinHostPort(o_.serverHost, std::to_string(o_.serverPort));
  r.tls = o_.tls;
  r.dns = o_.dns;
  if (o_.daemon) r.log = files_.log();
  pickAddresses(false);
  status_.setState(TunnelPhase::Starting, "");
  if (Error err = resolveServer()) return err;
  Result<TunInterface> tun = TunInterface::open(o_.tunName, ipv4_, ipv6_, o_.mtu, o_.tunOffload,
                                                [this] { routes_.recordInterface(); });
  if (!tun) return tun.error();
  tun_.emplace(std::move(tun).value());
  if (Error err = addRoutes()) return err;
  if (!o_.dns.empty()) {
    if (Error err = dns_.apply(o_.dns)) return err;
    r.dnsMethod = dnsMethodName(dns_.method());
  }
  warnAboutResolvers();
  status_.write();
  return Error();
}

Result<Child> Launcher::startClient(int* tokenFd) {
  *tokenFd = -1;
  if (o_.handoff && handoffSocket_.empty()) {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexlortcp-launch-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return errnoError("make hand-off directory: ", errno);
    handoffDir_ = tmpl;
    handoffSocket_ = handoffDir_ + "/tun.sock";
  }
  ClientRun run;
  run.tunFd = tun_->fd();
  run.offloadHeader = tun_->features().vnetHeader;
  run.handoffSocket = handoffSocket_;
  run.sessionFile = files_.session();
  run.fwmark = mark_;
  run.serverAddress = serverPin_;
  run.serverStart = serverStart_;
  Child::Command command;
  // The token of a file on a pipe of its own, read once by the client: it never stands on
  // a command line.
  if (o_.token) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errnoError("token pipe: ", errno);
    // Never waits: a token larger than the pipe holds is refused, not written by halves.
    (void)::fcntl(p[1], F_SETFL, O_NONBLOCK);
    const bool put = ::write(p[1], o_.token->data(), o_.token->size()) ==
                     static_cast<ssize_t>(o_.token->size());
    ::close(p[1]);
    if (!put) {
      ::close(p[0]);
      return Error::make("token pipe: the token does not fit");
    }
    *tokenFd = p[0];
    run.tokenFd = p[0];
    command.inherit.push_back(p[0]);
  }
  LaunchOptions withAddresses = o_;
  withAddresses.vpnIPv4 = ipv4_;
  withAddresses.vpnIPv6 = ipv6_;
  command.path = o_.clientPath;
  command.args = clientArguments(withAddresses, run);
  command.env = clientEnvironment();
  // By number the client gets the descriptor itself; the launcher keeps its own, since the
  // interface must outlive this client.
  if (!o_.handoff) command.inherit.push_back(tun_->fd());
  Result<Child> child = Child::start(command);
  if (!child) return child.error();
  sessionUp_.reset();
  clientStarted_ = Clock::now();
  lines_ = ClientLines();
  if (o_.handoff) {
    waitingReady_ = true;
    readyDeadline_ = Clock::now() + kReadyWait;
  }
  return child;
}

void Launcher::tellState(TunnelPhase phase, const std::string& reason, const std::string& statusLine) {
  tellServiceManager("STATUS=" + statusLine);
  status_.setState(phase, reason);
}

void Launcher::handleLine(const std::string& line, Child& child) {
  const ClientLines::Stdout l = ClientLines::classify(line);
  if (ClientLines::passedOn(l.kind)) writeStdout(line + "\n");
  status_.noteClientLine(line);
  // With a list of servers: the next client begins after the one this session opened on.
  if (std::optional<int64_t> next = client::nextStartFromServerLine(line)) nextServer_ = *next;
  const Clock::time_point now = Clock::now();
  switch (l.kind) {
    case ClientLines::Kind::Ready: {
      sessionUp_ = now;
      addressTries_ = 0;
      lastEnded_.clear();
      if (std::optional<std::string> back = outage_.answered(now)) logLine(*back);
      tellServiceManager("READY=1\nSTATUS=tunnel up on " + o_.tunName);
      Result<std::optional<client::SessionRecord>> rec = client::readSessionFile(files_.session());
      if (rec && rec->has_value()) status_.noteSession(protocol::shortSessionTag((*rec)->sid));
      return;
    }
    case ClientLines::Kind::Unreachable:
      if (std::optional<std::string> said =
              outage_.clientSaidUnreachable(l.value, now, WallClock::now())) {
        logLine(*said);
      }
      status_.noteSilentSince(std::chrono::duration_cast<std::chrono::seconds>(
                                  outage_.since().time_since_epoch()).count());
      tellState(TunnelPhase::Reconnecting, outage_.describe(), outage_.describe());
      return;
    case ClientLines::Kind::Reachable:
      if (std::optional<std::string> back = outage_.answered(now)) logLine(*back);
      status_.noteReply();
      if (sessionUp_) tellState(TunnelPhase::Up, "", "tunnel up on " + o_.tunName);
      return;
    case ClientLines::Kind::TunFdReady:
      break;
    case ClientLines::Kind::Other:
      return;
  }
  if (!waitingReady_) return;
  waitingReady_ = false;
  const std::string& announced = l.value;
  Error err = announced == handoffSocket_
                  ? sendTunFD(handoffSocket_, tun_->fd())
                  : Error::make("the client announced " + quote(announced) + ", not " +
                                quote(handoffSocket_));
  if (err) {
    errLine("hand-off: " + err.message());
    child.signal(SIGTERM);
  }
}

ClientEnd Launcher::supervise(Child& child) {
  ClientEnd end;
  std::optional<int> status;
  auto onOut = [this, &child](const std::string& l) { handleLine(l, child); };
  auto onErr = [this](const std::string& line) { lines_.onStderr(line, relayErr); };
  while (!status || child.outputOpen()) {
    // A child that exited already is reaped before a SIGCHLD might be merged away.
    if (!status) status = child.tryReap();
    if (status && !child.outputOpen()) break;
    pollfd fds[3];
    nfds_t nfds = 0;
    if (child.outFd() >= 0) fds[nfds++] = {child.outFd(), POLLIN, 0};
    if (child.errFd() >= 0) fds[nfds++] = {child.errFd(), POLLIN, 0};
    if (signalFd_ >= 0) fds[nfds++] = {signalFd_, POLLIN, 0};
    int timeout = -1;
    if (waitingReady_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(readyDeadline_ - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    } else if (status || signalFd_ < 0) {
      timeout = 200;
    }
    const int rc = ::poll(fds, nfds, timeout);
    if (rc < 0 && errno != EINTR) break;
    if (waitingReady_ && Clock::now() >= readyDeadline_) {
      waitingReady_ = false;
      errLine("hand-off: the client did not announce its socket in time");
      child.signal(SIGTERM);
    }
    for (nfds_t i = 0; i < nfds && rc > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == signalFd_) {
        if (const std::optional<int> sig = readStopSignal(signalFd_)) {
          if (!end.stopAsked) tellServiceManager("STOPPING=1\nSTATUS=stopping");
          end.stopAsked = true;
          if (!status) child.signal(*sig);
        }
      } else if (fds[i].fd == child.outFd()) {
        child.readOut(onOut);
      } else if (fds[i].fd == child.errFd()) {
        child.readErr(onErr);
      }
    }
  }
  if (!status) status = child.reap();
  waitingReady_ = false;
  end.status = *status;
  end.lastErrorLine = lines_.lastErrorLine();
  end.worked = sessionUp_ && Clock::now() - *sessionUp_ >= kWorkingSession;
  return end;
}

// False when a stop was asked for meanwhile.
bool Launcher::waitBeforeRestart(std::chrono::seconds delay) {
  const auto until = Clock::now() + delay;
  for (;;) {
    droppedWhileDown_ += tun_->drain();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {tun_->fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc > 0 && (fds[0].revents & POLLIN) != 0 && readStopSignal(signalFd_)) {
      tellServiceManager("STOPPING=1\nSTATUS=stopping");
      return false;
    }
  }
}

void Launcher::cleanup(const std::string& why) {
  if (dns_.applied()) dns_.revert();
  routes_.removeAll();
  tun_.reset();
  routes_.forgetInterface();
  if (!handoffDir_.empty()) {
    ::unlink(handoffSocket_.c_str());  // the client removes it; not when it was killed
    ::rmdir(handoffDir_.c_str());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  signalFd_ = -1;
  status_.setState(TunnelPhase::Stopped, why);
}

int Launcher::run() {
  Result<StateLock> lock = StateLock::take(o_.stateDir, files_.name);
  if (!lock) {
    errLine(lock.error().message());
    return 1;
  }
  if (Error err = setUp()) {
    errLine(err.message());
    cleanup(err.message());
    return 1;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&sigs, s);
  signalFd_ = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (signalFd_ < 0) {
    errLine("signalfd: " + errnoError(errno).message());
    cleanup("signalfd failed");
    return 1;
  }
  int failures = 0;
  int refusedInARow = 0;
  int code = 0;
  std::string why = "stopped";
  for (int restart = 0;; ++restart) {
    // A stop asked for before the client runs: undo the setup without starting it.
    sigset_t pendingSigs;
    if (::sigpending(&pendingSigs) == 0 &&
        (sigismember(&pendingSigs, SIGINT) == 1 || sigismember(&pendingSigs, SIGTERM) == 1)) {
      code = restart == 0 ? 1 : code;
      break;
    }
    if (restart > 0) closeLeftSession(files_, mark_);
    // While the server is silent the state says so, not that a client starts.
    if (!outage_.unreachable()) tellServiceManager("STATUS=interface " + o_.tunName + " up, starting the client");
    int tokenFd = -1;
    Result<Child> child = startClient(&tokenFd);
    if (tokenFd >= 0) ::close(tokenFd);
    if (!child) {
      errLine(child.error().message());
      why = child.error().message();
      code = 1;
      break;
    }
    const ClientEnd end = supervise(*child);
    const std::string ended = "client ended (" + endReason(end.status, end.lastErrorLine) + ")";
    why = end.stopAsked ? "stopped" : ended;
    // The server holds a picked address for another session: another one will do.
    if (!end.stopAsked && (pickedIPv4_ || pickedIPv6_) && endedForAddressInUse(end.lastErrorLine) &&
        addressTries_ < kAddressTries) {
      ++addressTries_;
      const std::string was = ipv4_ + " or " + ipv6_;
      pickAddresses(true);
      if (Error err = tun_->setAddresses(ipv4_, ipv6_)) {
        errLine(err.message());
        why = err.message();
        code = 1;
        break;
      }
      routes_.reapply();
      logLine("the server has " + was + " in use for another client; trying " + ipv4_ + " and " + ipv6_);
      lines_.consumed();  // the line above says it
      status_.setState(TunnelPhase::Starting, "the picked addresses were in use; trying others");
      continue;
    }
    // Refusals of OPEN in a row count only once no other addresses are left to try.
    refusedInARow = exitCodeOf(end.status) == client::kOpenRefusedExitStatus ? refusedInARow + 1 : 0;
    const AfterEnd next = afterClientEnd(end.status, end.stopAsked, o_.reconnect, refusedInARow);
    code = next.exitStatus;
    if (!next.restart) {
      if (next.unfixable && o_.reconnect && !end.stopAsked) {
        why = tellGivingUp(next, ended, refusedInARow);
      } else {
        lines_.release(relayErr);  // the client's last words, as it said them
      }
      break;
    }
    // The next client begins after the server that served the last session; when none
    // did (OPEN failed on every one), one further than the last began.
    serverStart_ = nextServer_.value_or(serverStart_ + 1);
    nextServer_.reset();
    failures = end.worked ? 1 : failures + 1;
    const std::chrono::seconds delay = restartDelay(failures);
    tellRestart(next, ended, delay);
    droppedWhileDown_ = 0;
    if (!waitBeforeRestart(delay)) {
      why = "stopped";
      break;
    }
    droppedWhileDown_ += tun_->drain();
    if (droppedWhileDown_ > 0) {
      logLine(strprintf("dropped %llu packets while no client ran",
                        static_cast<unsigned long long>(droppedWhileDown_)));
    }
  }
  cleanup(why);
  return code;
}

}  // namespace

Result<bool> clearLeftovers(const std::string& stateDir, const std::string& tunName) {
  const StateFiles files = StateFiles::forInterface(stateDir, tunName);
  Result<StateLock> lock = StateLock::take(stateDir, files.name);
  if (!lock) return lock.error();
  bool found = false;
  for (const std::string& f : {files.routes(), files.dns(), files.session()}) {
    if (::access(f.c_str(), F_OK) == 0) found = true;
  }
  Routes(tunName, files.routes()).removeStale();
  TunnelDns(tunName, files.dns(), files.resolvConf()).revert();
  closeLeftSession(files, 0);
  StatusFile status(files.status());
  {
    std::ifstream in(files.status());
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) {
      status.record() = parseTunnelRecord(text.str());
      if (status.record().state != TunnelPhase::Stopped) {
        status.setState(TunnelPhase::Stopped, "its launcher ended without clearing up; cleared by down");
      }
    }
  }
  return found;
}

void Launcher::tellRestart(const AfterEnd& next, const std::string& ended, std::chrono::seconds delay) {
  if (next.notReached) {
    if (std::optional<std::string> said =
            outage_.openNotAnswered(clientStarted_, Clock::now(), WallClock::now())) {
      logLine(*said);
    }
  }
  const long long secs = static_cast<long long>(delay.count());
  // The client's last words are in this line, not beside it; an end like the one before is
  // not told again, and while the server is silent the outage's own line tells it.
  if (ended != lastEnded_) {
    logLine(strprintf("%s; restarting in %llds, the tunnel's routes stay meanwhile", ended.c_str(), secs));
  } else if (!outage_.unreachable()) {
    logLine(strprintf("client ended again the same way; restarting in %llds", secs));
  }
  lines_.consumed();
  lastEnded_ = ended;
  if (outage_.unreachable()) {
    tellState(TunnelPhase::Reconnecting, strprintf("%s; next try in %llds", outage_.describe().c_str(), secs),
              outage_.describe());
  } else {
    tellState(TunnelPhase::Reconnecting, strprintf("%s; next try in %llds", ended.c_str(), secs),
              strprintf("reconnecting in %llds: %s", secs, ended.c_str()));
  }
}

std::string Launcher::tellGivingUp(const AfterEnd& next, const std::string& ended, int refusedInARow) {
  std::string line = ended;
  if (next.openRefused) line += strprintf(", its OPEN refused %d times in a row", refusedInARow);
  line += "; not restarting: a new one would end alike";
  const std::string& change = lines_.whatToChange();
  if (!change.empty()) line += ": " + change;
  line += "; the routes and " + o_.tunName + " are removed";
  errLine(line);
  std::string reason = lines_.stopped().empty() ? ended : lines_.stopped();
  if (!change.empty()) reason += "; " + change;
  lines_.consumed();
  tellServiceManager("STATUS=stopped: " + reason);
  return reason;
}

int runLauncher(const LaunchOptions& o) {
  // Blocked from here on so that a stop during the setup is seen, not fatal halfway.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&sigs, s);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Launcher l(o);
  return l.run();
}

AfterEnd afterClientEnd(int waitStatus, bool stopAsked, bool reconnect, int refusedInARow) {
  AfterEnd a;
  a.exitStatus = exitCodeOf(waitStatus);
  // The client's own word on how it ended; the launcher's status says failure as the
  // client's does alone.
  a.unfixable = a.exitStatus == client::kUnfixableExitStatus;
  a.notReached = a.exitStatus == client::kNotReachedExitStatus;
  a.openRefused = a.exitStatus == client::kOpenRefusedExitStatus;
  if (a.openRefused && refusedInARow >= kOpenRefusalsToGiveUp) a.unfixable = true;
  if (a.notReached || a.openRefused) a.exitStatus = 1;
  if (a.unfixable) a.exitStatus = kGaveUpExitStatus;
  // A clean end or a configuration error: a restart would only repeat it.
  a.restart = !stopAsked && reconnect && !a.unfixable && a.exitStatus != 0 && a.exitStatus != 2;
  return a;
}

std::chrono::seconds restartDelay(int failures) {
  if (failures <= 1) return std::chrono::seconds(1);
  if (failures > 6) return std::chrono::seconds(30);
  return std::min(std::chrono::seconds(int64_t{1} << (failures - 1)), std::chrono::seconds(30));
}

std::vector<std::string> clientEnvironment() {
  return {std::string(client::kUnfixableExitEnv) + "=1"};
}

Error sendTunFD(const std::string& path, int tunFd) {
  Result<int> s = connectUnix(path);
  if (!s) return s.error();
  const uint8_t marker = 'T';
  Error err = sendWithDescriptors(*s, {&marker, 1}, {&tunFd, 1});
  ::close(*s);
  if (err) return Error::wrap("send TUN descriptor: ", err);
  return {};
}

}  // namespace vx::launch
