// One thread. Setup runs first (the state lock, what a killed launcher left, interface,
// routes), then the client is started and the main loop waits on the client's standard
// output and error and a signalfd for SIGINT, SIGTERM and SIGCHLD, which stay blocked in the
// launcher so that none is lost between polls. When the client ends with an error the loop
// waits out the restart pause on the same signalfd (and drops what the kernel routes into
// the interface meanwhile) and starts a new one; the interface and routes stay until the
// launcher itself ends.
#include "cmd/vexlortcp-vpn-launch/launcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cmd/vexlortcp-vpn-client/refusal.h"
#include "cmd/vexlortcp-vpn-launch/child.h"
#include "cmd/vexlortcp-vpn-launch/interface.h"
#include "cmd/vexlortcp-vpn-launch/log.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "internal/common/exec.h"
#include "internal/common/fd_passing.h"
#include "internal/common/output.h"
#include "internal/common/quote.h"
#include "internal/protocol/messages.h"

namespace vx::launch {

namespace {

using Clock = std::chrono::steady_clock;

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
        handoffSocket_(o.handoffSocket) {}
  int run();

 private:
  void closeStaleSession();
  Result<Child> startClient();
  ClientEnd supervise(Child& child);
  bool waitBeforeRestart(std::chrono::seconds delay);
  void handleLine(const std::string& line, Child& child);
  void cleanup();

  const LaunchOptions& o_;
  const StateFiles files_;
  Routes routes_;
  // Held for the whole run, so that the interface and its routes stay while no client
  // runs: packets for the tunnel are then dropped here, never sent on another route.
  std::optional<TunInterface> tun_;
  int signalFd_ = -1;
  std::string handoffSocket_;
  std::string handoffDir_;  // made for the hand-off socket when none was given
  bool waitingReady_ = false;
  Clock::time_point readyDeadline_;
  std::optional<Clock::time_point> sessionUp_;
  uint64_t droppedWhileDown_ = 0;
};

// A client that was killed left its session open on the server, holding the VPN addresses
// until the server expires it: close it before a new client asks for the same addresses.
void Launcher::closeStaleSession() {
  Result<std::optional<client::SessionRecord>> rec = client::readSessionFile(files_.session());
  if (!rec) {
    errLine(rec.error().message());
    return;
  }
  if (!rec->has_value()) return;
  const std::string tag = protocol::shortSessionTag((*rec)->sid);
  if (Error err = closeSession(**rec, std::chrono::seconds(3))) {
    // Kept: the next start tries again. The server expires the session in the end.
    errLine("could not close the earlier session " + tag + ": " + err.message());
    return;
  }
  logLine("closed the earlier session " + tag + " at " + (*rec)->server);
  ::unlink(files_.session().c_str());
}

Result<Child> Launcher::startClient() {
  if (o_.handoff && handoffSocket_.empty()) {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexlortcp-launch-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return errnoError("make hand-off directory: ", errno);
    handoffDir_ = tmpl;
    handoffSocket_ = handoffDir_ + "/tun.sock";
  }
  Child::Spec spec;
  spec.path = o_.clientPath;
  spec.args = clientArguments(o_, tun_->fd(), handoffSocket_, files_.session(),
                              tun_->features().vnetHeader);
  spec.env = clientEnvironment();
  // By number the client gets the descriptor itself; the launcher keeps its own, since the
  // interface must outlive this client.
  if (!o_.handoff) spec.inherit = {tun_->fd()};
  Result<Child> child = Child::start(spec);
  if (!child) return child.error();
  sessionUp_.reset();
  if (o_.handoff) {
    waitingReady_ = true;
    readyDeadline_ = Clock::now() + kReadyWait;
  }
  return child;
}

void Launcher::handleLine(const std::string& line, Child& child) {
  writeStdout(line + "\n");
  if (line == "VPN READY") {
    sessionUp_ = Clock::now();
    tellServiceManager("READY=1\nSTATUS=tunnel up on " + o_.tunName);
  }
  if (!waitingReady_) return;
  static constexpr std::string_view kReady = "TUNFD READY ";
  if (line.rfind(kReady, 0) != 0) return;
  waitingReady_ = false;
  const std::string announced = line.substr(kReady.size());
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
  auto onErr = [&end](const std::string& line) {
    writeStderr(line + "\n");
    if (!trimSpace(line).empty()) end.lastErrorLine = line;
  };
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

void Launcher::cleanup() {
  routes_.removeAll();
  tun_.reset();
  if (!handoffDir_.empty()) {
    ::unlink(handoffSocket_.c_str());  // the client removes it; not when it was killed
    ::rmdir(handoffDir_.c_str());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  signalFd_ = -1;
}

int Launcher::run() {
  Result<StateLock> lock = StateLock::take(o_.stateDir, files_.name);
  if (!lock) {
    errLine(lock.error().message());
    return 1;
  }
  routes_.removeStale();
  closeStaleSession();
  Result<TunInterface> tun =
      TunInterface::open(o_.tunName, o_.vpnIPv4, o_.vpnIPv6, o_.mtu, o_.tunOffload);
  if (!tun) {
    errLine(tun.error().message());
    cleanup();
    return 1;
  }
  tun_.emplace(std::move(tun).value());
  if (Error err = routes_.add(o_.routeDefault, o_.serverHost, o_.routes)) {
    errLine(err.message());
    cleanup();
    return 1;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&sigs, s);
  signalFd_ = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (signalFd_ < 0) {
    errLine("signalfd: " + errnoError(errno).message());
    cleanup();
    return 1;
  }
  int failures = 0;
  int code = 0;
  for (int restart = 0;; ++restart) {
    // A stop asked for before the client runs: undo the setup without starting it.
    sigset_t pendingSigs;
    if (::sigpending(&pendingSigs) == 0 &&
        (sigismember(&pendingSigs, SIGINT) == 1 || sigismember(&pendingSigs, SIGTERM) == 1)) {
      code = restart == 0 ? 1 : code;
      break;
    }
    if (restart > 0) closeStaleSession();
    tellServiceManager("STATUS=interface " + o_.tunName + " up, starting the client");
    Result<Child> child = startClient();
    if (!child) {
      errLine(child.error().message());
      code = 1;
      break;
    }
    const ClientEnd end = supervise(*child);
    const AfterEnd next = afterClientEnd(end.status, end.stopAsked, o_.reconnect);
    code = next.exitStatus;
    const std::string why = endReason(end.status, end.lastErrorLine);
    if (!next.restart) {
      if (next.unfixable && o_.reconnect && !end.stopAsked) {
        logLine("client ended (" + why + "); not restarting: a new one would be refused alike");
      }
      break;
    }
    failures = end.worked ? 1 : failures + 1;
    const std::chrono::seconds delay = restartDelay(failures);
    logLine(strprintf("client ended (%s); restarting in %llds, the tunnel's routes stay meanwhile",
                      why.c_str(), static_cast<long long>(delay.count())));
    tellServiceManager(strprintf("STATUS=reconnecting in %llds: client ended (%s)",
                                 static_cast<long long>(delay.count()), why.c_str()));
    droppedWhileDown_ = 0;
    if (!waitBeforeRestart(delay)) break;
    droppedWhileDown_ += tun_->drain();
    if (droppedWhileDown_ > 0) {
      logLine(strprintf("dropped %llu packets while no client ran",
                        static_cast<unsigned long long>(droppedWhileDown_)));
    }
  }
  cleanup();
  return code;
}

}  // namespace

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

AfterEnd afterClientEnd(int waitStatus, bool stopAsked, bool reconnect) {
  AfterEnd a;
  a.exitStatus = exitCodeOf(waitStatus);
  // The client's own word that a new one would end alike; the launcher's status says
  // failure as the client's does alone.
  a.unfixable = a.exitStatus == client::kUnfixableExitStatus;
  if (a.unfixable) a.exitStatus = 1;
  // A clean end or a configuration error: a restart would only repeat it.
  a.restart = !stopAsked && reconnect && !a.unfixable && a.exitStatus != 0 && a.exitStatus != 2;
  return a;
}

std::chrono::seconds restartDelay(int failures) {
  if (failures <= 1) return std::chrono::seconds(1);
  if (failures > 6) return std::chrono::seconds(30);
  return std::min(std::chrono::seconds(int64_t{1} << (failures - 1)), std::chrono::seconds(30));
}

std::vector<std::string> clientArguments(const LaunchOptions& o, int tunFd,
                                         const std::string& handoffSocket,
                                         const std::string& sessionFile,
                                         bool offloadHeader) {
  std::vector<std::string> a;
  if (o.handoff) {
    a = {"--tun-fd-socket", handoffSocket};
  } else {
    a = {"--tun-fd", std::to_string(tunFd)};
  }
  if (offloadHeader) a.push_back("--tun-offload");
  a.insert(a.end(), {"--vpn-ipv4", o.vpnIPv4, "--vpn-ipv6", o.vpnIPv6, "--vpn-mtu",
                     std::to_string(o.mtu), "--session-file", sessionFile});
  // Bulk mode unless the client flags say otherwise (--bulk=false after "--", the later
  // value wins): the launcher talks to our server, and against a base server the client
  // falls back by itself.
  a.push_back("--bulk");
  a.insert(a.end(), o.clientArgs.begin(), o.clientArgs.end());
  return a;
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
