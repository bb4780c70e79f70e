// One thread. Setup runs first (the state lock, what a killed launcher left, interface,
// routes), then the client is started and the main loop waits on the client's standard
// output and error and a signalfd for SIGINT, SIGTERM and SIGCHLD, which stay blocked in the
// launcher so that none is lost between polls. When the client ends with an error the loop
// waits out the restart pause on the same signalfd (and drops what the kernel routes into
// the interface meanwhile) and starts a new one; the interface and routes stay until the
// launcher itself ends.
#include "cmd/vexlortcp-vpn-launch/launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cmd/vexlortcp-vpn-launch/state.h"
#include "internal/common/address_plan.h"
#include "internal/common/exec.h"
#include "internal/common/flags.h"
#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/common/quote.h"
#include "internal/common/sd_notify.h"
#include "internal/common/tun_open.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "dev"
#endif

namespace vx::launch {

namespace {

constexpr const char* kProgram = "vexlortcp-vpn-launch";
constexpr const char* kClientProgram = "vexlortcp-vpn-client";
// The client waits 10 s for the hand-off connection; announcing the socket comes first.
constexpr auto kReadyWait = std::chrono::seconds(15);
// A session that ran this long worked: the next restart waits 1 s again.
constexpr auto kWorkingSession = std::chrono::minutes(1);



// Splits on runs of whitespace and yields no empty fields: "  via  x " gives {"via", "x"}, and
// blank input gives an empty vector, which parseRouteGet reports as having no route.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}


// Maps a waitpid status to a shell-style exit code: exit(3) gives 3, death by SIGTERM (15) gives
// 143. Any other status becomes 1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void logLine(const std::string& text) { printLine(std::string("launch: ") + text); }
void errLine(const std::string& text) { printErrLine(std::string("launch: ") + text); }

// Readiness and the tunnel's state for a service manager on $NOTIFY_SOCKET (systemd with
// Type=notify); nothing without one. A failing send is said once.
void tellServiceManager(const std::string& state) {
  static bool reported = false;
  if (Error err = notifyServiceManager(state); err && !reported) {
    reported = true;
    errLine(err.message());
  }
}

// The client's own boolean flags: they take no separate value.
const std::set<std::string, std::less<>> kClientBoolFlags = {"bulk", "chunk-adapt-log", "version"};

// What ends the wait for the client or for the next restart.
struct ClientEnd {
  int status = 0;             // wait status
  bool stopAsked = false;     // SIGINT or SIGTERM reached the launcher
  bool worked = false;        // the session ran a minute or more
  std::string lastErrorLine;  // the client's last line on standard error
};

class Launcher {
 public:
  std::string tunName, vpnIPv4, vpnIPv6;
  int64_t mtu = 1280;
  bool routeDefault = false;
  std::vector<std::string> routes;
  std::string clientPath;
  bool handoff = false;
  std::string handoffSocket;
  std::vector<std::string> clientArgs;
  std::string serverHost;
  bool reconnect = true;
  std::string stateDir;

  int run();

 private:
  Error configureInterface();
  Error addRoutes();
  Error addServerHostRoutes();
  Error addTunRoute(const std::string& cidr);
  Error addRoute(const RouteRecord& r, bool viaTun, bool adminRouteIsFine, bool* added);
  void saveRouteRecords(const std::vector<RouteRecord>& routes);
  void removeStaleRoutes();
  void removeRoutes();
  void closeStaleSession();
  Error startClient();
  ClientEnd supervise();
  bool waitBeforeRestart(std::chrono::seconds delay);
  void handleLine(const std::string& line);
  void drainTun();
  void cleanup();

  std::string routesFile() const { return stateDir + "/" + stateName_ + ".routes"; }
  std::string sessionFile() const { return stateDir + "/" + stateName_ + ".session"; }

  // Held for the whole run, so that the interface and its routes stay while no client
  // runs: packets for the tunnel are then dropped here, never sent on another route.
  int tunFd_ = -1;
  int signalFd_ = -1;
  std::string stateName_;
  std::vector<RouteRecord> added_;
  std::vector<bool> addedViaTun_;
  std::string handoffDir_;
  pid_t child_ = -1;
  int childOut_ = -1;
  int childErr_ = -1;
  bool waitingReady_ = false;
  std::chrono::steady_clock::time_point readyDeadline_;
  std::optional<std::chrono::steady_clock::time_point> sessionUp_;
  uint64_t droppedWhileDown_ = 0;
};

Error Launcher::configureInterface() {
  Result<int> fd = openTunInterface(tunName);
  if (!fd.ok()) return fd.error();
  tunFd_ = *fd;
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", tunName, "mtu", std::to_string(mtu)},
      // No link-local address: the kernel would send router solicitations and MLD reports
      // from it, and the server refuses every packet whose source is not the session's.
      {"link", "set", "dev", tunName, "addrgenmode", "none"},
      // Multicast senders (mDNS, SSDP) pick interfaces that have the flag; the server would
      // refuse what they send.
      {"link", "set", "dev", tunName, "multicast", "off"},
      {"addr", "replace", vpnIPv4 + "/" + std::to_string(addrplan::kIPv4Bits), "dev", tunName},
      // Duplicate address detection would only send probes through the tunnel.
      {"-6", "addr", "replace", vpnIPv6 + "/" + std::to_string(addrplan::kIPv6Bits), "dev", tunName,
       "nodad"},
      {"link", "set", "dev", tunName, "up"},
  };
  for (const auto& args : steps) {
    Result<std::string> r = runIp(args);
    if (!r.ok()) return r.error();
  }
  logLine(strprintf("interface %s up: mtu %lld, %s/%d, %s/%d", tunName.c_str(),
                    static_cast<long long>(mtu), vpnIPv4.c_str(), addrplan::kIPv4Bits,
                    vpnIPv6.c_str(), addrplan::kIPv6Bits));
  return {};
}

void Launcher::saveRouteRecords(const std::vector<RouteRecord>& routes) {
  const std::string path = routesFile();
  if (routes.empty()) {
    ::unlink(path.c_str());
    return;
  }
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    errLine("record routes in " + path + ": " + errnoError(errno).message());
    return;
  }
  const std::string text = formatRouteRecords(routes);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    errLine("record routes in " + path + ": " + errnoError(errno).message());
    ::unlink(tmp.c_str());
  }
}

// Recorded before it is added: a launcher killed at any point leaves a record of every
// route it may have made.
Error Launcher::addRoute(const RouteRecord& r, bool viaTun, bool adminRouteIsFine, bool* added) {
  *added = false;
  std::vector<RouteRecord> withIt = added_;
  withIt.push_back(r);
  saveRouteRecords(withIt);
  std::vector<std::string> args = {r.ipv6 ? "-6" : "-4", "route", viaTun ? "replace" : "add"};
  args.insert(args.end(), r.args.begin(), r.args.end());
  args.insert(args.end(), {"proto", std::to_string(kRouteProto)});
  Result<std::string> res = runIp(args);
  if (!res.ok()) {
    saveRouteRecords(added_);
    // A host route that is there already is not ours (ours were cleared at the start):
    // keep it, and do not remove it at the end.
    if (adminRouteIsFine && res.error().message().find("File exists") != std::string::npos) {
      return {};
    }
    return res.error();
  }
  added_.push_back(r);
  addedViaTun_.push_back(viaTun);
  *added = true;
  return {};
}

Error Launcher::addTunRoute(const std::string& cidr) {
  RouteRecord r{cidr.find(':') != std::string::npos, {cidr, "dev", tunName}};
  bool added = false;
  if (Error err = addRoute(r, true, false, &added)) return err;
  logLine("route " + joinArgs(r.args));
  return {};
}

// Keeps the server reachable the way it is reached now, before the default routes would
// send the tunnel's own connections into the tunnel.
Error Launcher::addServerHostRoutes() {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(serverHost.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::make("resolve server host " + quote(serverHost) + ": " + ::gai_strerror(rc));
  std::vector<std::string> addrs;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
  }
  ::freeaddrinfo(res);

  for (const std::string& addr : addrs) {
    bool v6 = addr.find(':') != std::string::npos;
    std::vector<std::string> routeArgs = {addr + (v6 ? "/128" : "/32")};
    Result<std::string> got = runIp({v6 ? "-6" : "-4", "-o", "route", "get", addr});
    Result<RouteToHost> path = got.ok() ? parseRouteGet(*got) : Result<RouteToHost>(got.error());
    if (path.ok() && path->local) continue;  // the server is this host
    if (path.ok() && path->dev == tunName) {
      return Error::make("the route to the server " + addr + " already leads into " + tunName);
    }
    if (path.ok()) {
      routeArgs = hostRouteSpec(addr, *path);
    } else {
      // No way to that address outside the tunnel: make connections to it fail at once so
      // that the client moves on to the server's other addresses.
      routeArgs.insert(routeArgs.begin(), "unreachable");
    }
    bool added = false;
    if (Error err = addRoute(RouteRecord{v6, routeArgs}, false, true, &added)) return err;
    if (added) logLine("route " + joinArgs(routeArgs) + " (server, outside the tunnel)");
  }
  return {};
}

Error Launcher::addRoutes() {
  if (routeDefault) {
    // This must come before the half routes. Once those are in place, "route get" for the server
    // would answer with the TUN interface, and addServerHostRoutes would fail.
    if (Error err = addServerHostRoutes()) return err;
    // Two halves instead of "default": they win over the existing default route without
    // replacing it, and the host is left as it was once they are gone.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      if (Error err = addTunRoute(half)) return err;
    }
  }
  for (const std::string& cidr : routes) {
    if (Error err = addTunRoute(cidr)) return err;
  }
  return {};
}

// Deletes what a killed launcher for this interface recorded. "proto" makes the kernel
// match only a route that carries our number, so a route that someone else made since,
// with the same destination, stays.
void Launcher::removeStaleRoutes() {
  std::ifstream in(routesFile());
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  for (const RouteRecord& r : parseRouteRecords(text.str())) {
    std::vector<std::string> args = {r.ipv6 ? "-6" : "-4", "route", "del"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.insert(args.end(), {"proto", std::to_string(kRouteProto)});
    if (runIp(args).ok()) logLine("removed route " + joinArgs(r.args) + " left by an earlier launcher");
  }
  ::unlink(routesFile().c_str());
}

void Launcher::removeRoutes() {
  for (size_t i = added_.size(); i-- > 0;) {
    const RouteRecord& r = added_[i];
    std::vector<std::string> args = {r.ipv6 ? "-6" : "-4", "route", "del"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.insert(args.end(), {"proto", std::to_string(kRouteProto)});
    Result<std::string> res = runIp(args);
    // Routes into the TUN interface go away with the interface anyway.
    if (!res.ok() && !addedViaTun_[i]) errLine("remove route: " + res.error().message());
  }
  added_.clear();
  addedViaTun_.clear();
  ::unlink(routesFile().c_str());
}

// A client that was killed left its session open on the server, holding the VPN addresses
// until the server expires it: close it before a new client asks for the same addresses.
void Launcher::closeStaleSession() {
  Result<std::optional<client::SessionRecord>> rec = client::readSessionFile(sessionFile());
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
  ::unlink(sessionFile().c_str());
}

Error Launcher::startClient() {
  std::vector<std::string> argvStore = {clientPath};
  int childTun = -1;
  if (handoff) {
    if (handoffSocket.empty()) {
      const char* tmp = ::getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexlortcp-launch-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return errnoError("make hand-off directory: ", errno);
      }
      handoffDir_ = tmpl;
      handoffSocket = handoffDir_ + "/tun.sock";
    }
    argvStore.insert(argvStore.end(), {"--tun-fd-socket", handoffSocket});
  } else {
    // A copy without close-on-exec: the client finds the interface under this number.
    childTun = ::fcntl(tunFd_, F_DUPFD, 3);
    if (childTun < 0) return errnoError("duplicate TUN descriptor: ", errno);
    argvStore.insert(argvStore.end(), {"--tun-fd", std::to_string(childTun)});
  }
  argvStore.insert(argvStore.end(), {"--vpn-ipv4", vpnIPv4, "--vpn-ipv6", vpnIPv6, "--vpn-mtu",
                                     std::to_string(mtu), "--session-file", sessionFile()});
  // Bulk mode unless the client flags say otherwise (--bulk=false after "--", the later
  // value wins): the launcher talks to our server, and against a base server the client
  // falls back by itself.
  argvStore.push_back("--bulk");
  argvStore.insert(argvStore.end(), clientArgs.begin(), clientArgs.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2], execPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return errnoError("pipe: ", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return errnoError("pipe: ", e);
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return errnoError("pipe: ", e);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The client ends with the launcher
    // even when the launcher is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    int err = errno;
    ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(execPipe[1]);
  if (childTun >= 0) ::close(childTun);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(execPipe[0]);
    return errnoError("fork: ", forkErr);
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    ::waitpid(pid, nullptr, 0);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return errnoError("start " + clientPath + ": ", execErr);
  }
  child_ = pid;
  childOut_ = outPipe[0];
  childErr_ = errPipe[0];
  sessionUp_.reset();
  if (handoff) {
    waitingReady_ = true;
    readyDeadline_ = std::chrono::steady_clock::now() + kReadyWait;
  }
  return {};
}

void Launcher::handleLine(const std::string& line) {
  writeStdout(line + "\n");
  if (line == "VPN READY") {
    sessionUp_ = std::chrono::steady_clock::now();
    tellServiceManager("READY=1\nSTATUS=tunnel up on " + tunName);
  }
  if (!waitingReady_) return;
  static constexpr std::string_view kReady = "TUNFD READY ";
  if (line.rfind(kReady, 0) != 0) return;
  waitingReady_ = false;
  std::string announced = line.substr(kReady.size());
  // The launcher keeps its own descriptor: the interface must outlive this client.
  Error err = announced == handoffSocket
                  ? sendTunFD(handoffSocket, tunFd_)
                  : Error::make("the client announced " + quote(announced) + ", not " + quote(handoffSocket));
  if (err) {
    errLine("hand-off: " + err.message());
    ::kill(child_, SIGTERM);
  }
}

// Only while no client runs: what the kernel routes into the tunnel meanwhile is dropped.
void Launcher::drainTun() {
  uint8_t buf[65536];
  for (int i = 0; i < 4096; ++i) {
    pollfd p{tunFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
    if (::read(tunFd_, buf, sizeof buf) <= 0) return;
    ++droppedWhileDown_;
  }
}

// Lines of one of the client's pipes: complete ones go to handle; at the end of the pipe
// the rest too, and the descriptor is closed.
template <class F>
void pumpLines(int& fd, std::string& pending, F&& handle) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      handle(line);
    }
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    if (!pending.empty()) handle(pending);
    pending.clear();
    ::close(fd);
    fd = -1;
  }
}

ClientEnd Launcher::supervise() {
  ClientEnd end;
  std::string pendingOut, pendingErr;
  std::optional<int> status;
  auto onErrLine = [&](const std::string& line) {
    writeStderr(line + "\n");
    if (!trimSpace(line).empty()) end.lastErrorLine = line;
  };
  while (!status || childOut_ >= 0 || childErr_ >= 0) {
    // A child that exited already is reaped before a SIGCHLD might be merged away.
    if (!status) {
      int st = 0;
      if (::waitpid(child_, &st, WNOHANG) == child_) status = st;
    }
    if (status && childOut_ < 0 && childErr_ < 0) break;
    struct pollfd fds[3];
    nfds_t nfds = 0;
    if (childOut_ >= 0) fds[nfds++] = {childOut_, POLLIN, 0};
    if (childErr_ >= 0) fds[nfds++] = {childErr_, POLLIN, 0};
    if (signalFd_ >= 0) fds[nfds++] = {signalFd_, POLLIN, 0};
    int timeout = -1;
    if (waitingReady_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readyDeadline_ -
                                                                        std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    } else if (status || signalFd_ < 0) {
      timeout = 200;
    }
    int rc = ::poll(fds, nfds, timeout);
    if (rc < 0 && errno != EINTR) break;
    if (waitingReady_ && std::chrono::steady_clock::now() >= readyDeadline_) {
      waitingReady_ = false;
      errLine("hand-off: the client did not announce its socket in time");
      ::kill(child_, SIGTERM);
    }
    for (nfds_t i = 0; i < nfds && rc > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == signalFd_) {
        struct signalfd_siginfo si;
        if (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          int sig = static_cast<int>(si.ssi_signo);
          if (sig == SIGINT || sig == SIGTERM) {
            if (!end.stopAsked) tellServiceManager("STOPPING=1\nSTATUS=stopping");
            end.stopAsked = true;
            if (!status) ::kill(child_, sig);
          }
        }
      } else if (fds[i].fd == childOut_) {
        pumpLines(childOut_, pendingOut, [this](const std::string& l) { handleLine(l); });
      } else if (fds[i].fd == childErr_) {
        pumpLines(childErr_, pendingErr, onErrLine);
      }
    }
  }
  if (!status) {
    int st = 0;
    while (::waitpid(child_, &st, 0) < 0 && errno == EINTR) {
    }
    status = st;
  }
  for (int* fd : {&childOut_, &childErr_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  waitingReady_ = false;
  end.status = *status;
  end.worked = sessionUp_ && std::chrono::steady_clock::now() - *sessionUp_ >= kWorkingSession;
  return end;
}

// False when a stop was asked for meanwhile.
bool Launcher::waitBeforeRestart(std::chrono::seconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    drainTun();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {tunFd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      struct signalfd_siginfo si;
      if (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGINT || sig == SIGTERM) {
          tellServiceManager("STOPPING=1\nSTATUS=stopping");
          return false;
        }
      }
    }
  }
}

void Launcher::cleanup() {
  removeRoutes();
  if (tunFd_ >= 0) ::close(tunFd_);
  tunFd_ = -1;
  if (!handoffDir_.empty()) {
    ::unlink(handoffSocket.c_str());  // the client removes it; not when it was killed
    ::rmdir(handoffDir_.c_str());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  signalFd_ = -1;
}

// The interface's name is unique only within its network namespace: launchers in other
// namespaces (tests, containers) may use the same one, and must not share its files.
std::string stateNameFor(const std::string& tunName) {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return tunName;
  return tunName + ".net" + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// What the server said no to at OPEN that a new client would hear again: restarting it
// would only repeat the refusal.
bool permanentRefusal(const ClientEnd& end, bool sessionCameUp) {
  static const std::set<std::string, std::less<>> kPermanent = {
      "VPN stopped: authentication failed",
      "VPN stopped: client IPv4 outside VexlorTCP subnet",
      "VPN stopped: client IPv6 outside VexlorTCP subnet",
      "VPN stopped: invalid client MTU",
      "VPN stopped: invalid VPN MTU",
      "VPN stopped: token too long",
  };
  return !sessionCameUp && kPermanent.count(end.lastErrorLine) > 0;
}

// Why the client ended, for the restart line.
std::string endReason(const ClientEnd& end) {
  std::string why = waitStatusText(end.status);
  if (!end.lastErrorLine.empty()) why += ": " + end.lastErrorLine;
  return why;
}

int Launcher::run() {
  stateName_ = stateNameFor(tunName);
  Result<StateLock> lock = StateLock::take(stateDir, stateName_);
  if (!lock) {
    errLine(lock.error().message());
    return 1;
  }
  removeStaleRoutes();
  closeStaleSession();
  if (Error err = configureInterface()) {
    errLine(err.message());
    cleanup();
    return 1;
  }
  if (Error err = addRoutes()) {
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
    tellServiceManager("STATUS=interface " + tunName + " up, starting the client");
    if (Error err = startClient()) {
      errLine(err.message());
      code = 1;
      break;
    }
    const ClientEnd end = supervise();
    code = exitCodeOf(end.status);
    // A clean end, a stop, or a configuration error (which a restart would only repeat).
    if (end.stopAsked || code == 0 || code == 2 || !reconnect) break;
    if (permanentRefusal(end, sessionUp_.has_value())) {
      logLine("client ended (" + endReason(end) + "); not restarting: a new one would be refused alike");
      break;
    }
    failures = end.worked ? 1 : failures + 1;
    const std::chrono::seconds delay = restartDelay(failures);
    logLine(strprintf("client ended (%s); restarting in %llds, the tunnel's routes stay meanwhile",
                      endReason(end).c_str(), static_cast<long long>(delay.count())));
    tellServiceManager(strprintf("STATUS=reconnecting in %llds: client ended (%s)",
                                 static_cast<long long>(delay.count()), endReason(end).c_str()));
    droppedWhileDown_ = 0;
    if (!waitBeforeRestart(delay)) break;
    drainTun();
    if (droppedWhileDown_ > 0) {
      logLine(strprintf("dropped %llu packets while no client ran",
                        static_cast<unsigned long long>(droppedWhileDown_)));
    }
  }
  cleanup();
  return code;
}

// Where a launcher of this user finds what an earlier one left: the same place every time.
std::string defaultStateDir() {
  if (::geteuid() == 0) return "/run/vexlortcp-launch";
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vexlortcp-launch";
  return "/tmp/vexlortcp-launch-" + std::to_string(::geteuid());
}

}  // namespace

// Collects the values given for one flag, in order: {"--route", "A", "--handoff", "-route=B"} with
// "handoff" in boolFlags gives {"A", "B"}. If a boolean flag is missing from boolFlags, the
// argument after it is taken for its value and the rest is misread.
std::vector<std::string> flagValues(const std::vector<std::string>& args, std::string_view name,
                                    const std::set<std::string, std::less<>>& boolFlags) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Flags end at "--", at a lone "-" or at the first argument without a dash.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view flag = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    bool isBool = boolFlags.count(flag) > 0;
    // The next argument is taken whatever it looks like, even if it starts with a dash. A value
    // flag at the very end has none and adds nothing, whereas "--name=" adds an empty string.
    if (!value && !isBool && i + 1 < args.size()) value = args[++i];
    if (flag == name && value) out.emplace_back(*value);
  }
  return out;
}

// Reads the output of "ip -o route get". "ADDR via GW dev eth0 src SRC" gives via "GW" and dev
// "eth0"; a directly connected host has no "via" and leaves that field empty.
Result<RouteToHost> parseRouteGet(std::string_view output) {
  std::vector<std::string> f = splitFields(output);
  if (f.empty()) return Error::make("no route");
  RouteToHost r;
  static const std::set<std::string, std::less<>> refused = {"unreachable", "blackhole", "prohibit",
                                                             "throw"};
  if (refused.count(f[0]) > 0) return Error::make("no route: " + trimSpace(output));
  r.local = f[0] == "local";
  // Each keyword needs a word after it, so the last field is not examined as a keyword. The first
  // "via" and the first "dev" win.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "via" && r.via.empty()) {
      // An IPv4 route through an IPv6 gateway reads "via inet6 ADDR".
      if ((f[i + 1] == "inet" || f[i + 1] == "inet6") && i + 2 < f.size()) {
        r.via = f[i + 1] + " " + f[i + 2];
      } else {
        r.via = f[i + 1];
      }
    } else if (f[i] == "dev" && r.dev.empty()) {
      r.dev = f[i + 1];
    }
  }
  // A local address is accepted without a device, because addServerHostRoutes skips it before it
  // looks at dev.
  if (r.dev.empty() && !r.local) return Error::make("no device in route: " + trimSpace(output));
  return r;
}

// Builds the words for a route to this one host along the given path, such as {"ADDR/32", "via",
// "GW", "dev", "eth0"}. The same words serve to add the route and to delete it.
std::vector<std::string> hostRouteSpec(const std::string& addr, const RouteToHost& path) {
  std::vector<std::string> routeArgs = {addr + (addr.find(':') != std::string::npos ? "/128" : "/32")};
  if (!path.via.empty()) {
    routeArgs.push_back("via");
    // A via of "inet6 GW" has to become two arguments again, as ip takes them separately.
    for (auto& f : splitFields(path.via)) routeArgs.push_back(f);
  }
  routeArgs.insert(routeArgs.end(), {"dev", path.dev});
  return routeArgs;
}

// Accepts an address without a zone, a slash and a decimal prefix of at most 32 for IPv4 or 128
// for IPv6. Address bits beyond the prefix are not checked here.
Error checkCIDR(const std::string& cidr) {
  Error bad = Error::make("invalid network " + quote(cidr) + "; want ADDRESS/PREFIX");
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return bad;
  std::optional<IPAddr> addr = IPAddr::parse(std::string_view(cidr).substr(0, slash));
  std::string bits = cidr.substr(slash + 1);
  // Limiting the prefix to one to three digits comes first, so that the stoi below can neither
  // throw nor overflow.
  if (!addr || !addr->zone().empty() || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  if (std::stoi(bits) > (addr->is4() ? 32 : 128)) return bad;
  return {};
}

Result<std::string> runIp(const std::vector<std::string>& args) { return runProgram("ip", args); }

Error sendTunFD(const std::string& path, int tunFd) {
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Error::make("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errnoError("socket: ", errno);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(s);
    return errnoError("connect " + path + ": ", e);
  }
  char marker = 'T';
  struct iovec iov = {&marker, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &tunFd, sizeof tunFd);
  ssize_t n;
  do {
    n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(s);
  if (n != 1) return Error::wrap("send TUN descriptor: ", n < 0 ? errnoError(e) : Error::make("short write"));
  return {};
}

int launchMain(int argc, char** argv) {
  // Blocked from the start so that a stop during the setup is seen, not fatal halfway.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&sigs, s);
  ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  FlagSet flags(kProgram);
  Launcher l;
  std::string* tunName = flags.addString("tun-name", "vexlortcp-c0", "TUN interface to create or attach");
  std::string* v4 = flags.addString("vpn-ipv4", addrplan::kClientIPv4Text, "client VPN IPv4 address (set with /16)");
  std::string* v6 = flags.addString("vpn-ipv6", addrplan::kClientIPv6Text, "client VPN IPv6 address (set with /64)");
  int64_t* mtu = flags.addInt("vpn-mtu", 1280, "TUN MTU, also announced by the client");
  bool* routeDefault = flags.addBool(
      "route-default", false,
      "route all IPv4 and IPv6 traffic into the tunnel, keeping the server reachable outside it");
  flags.addString("route", "", "route this network (CIDR) into the tunnel; repeatable");
  std::string* client = flags.addString("client", "", "client program (default: vexlortcp-vpn-client next to this program)");
  bool* handoff = flags.addBool("handoff", false,
                                "pass the TUN descriptor over the hand-off socket, as the Android app does");
  std::string* handoffSocket = flags.addString("handoff-socket", "", "hand-off socket path (default: in a new private directory)");
  bool* reconnect = flags.addBool(
      "reconnect", true,
      "restart the client when it ends with an error (a lost session, a server restart, a "
      "crash), after 1 s growing to 30 s; the interface and routes stay meanwhile");
  std::string* stateDir = flags.addString(
      "state-dir", "",
      "directory for the client's session file and the record of added routes, so that a "
      "launcher can clear up after a killed one (default: /run/vexlortcp-launch as root, "
      "else $XDG_RUNTIME_DIR/vexlortcp-launch or /tmp/vexlortcp-launch-UID)");
  bool* version = flags.addBool("version", false, "print the version and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error err = flags.parse(args)) {
    if (isHelpRequest(err)) {
      writeStdout(std::string("Usage: ") + kProgram +
                  " [launcher flags] -- [client flags]\n\n"
                  "Makes the TUN interface, routes into it and runs vexlortcp-vpn-client on it; the\n"
                  "flags after \"--\" go to the client unchanged. Example:\n\n"
                  "  " + kProgram + " --route-default -- --server-host vpn.example.net --token-file "
                  "/etc/vexlortcp/client.token\n\n" + flags.usage());
      return 0;
    }
    writeStderr(err.message() + "\n" + flags.usage());
    return 2;
  }
  if (*version) {
    printLine(std::string(kProgram) + " " + VEXLOR_VERSION);
    return 0;
  }
  auto usageError = [&](const std::string& msg) {
    writeStderr(msg + "\n" + flags.usage());
    return 2;
  };
  const std::vector<std::string> flagArgs(args.begin(), args.end() - static_cast<std::ptrdiff_t>(flags.rest().size()));
  l.routes = flagValues(flagArgs, "route", {"route-default", "handoff", "version", "reconnect"});
  for (const auto& r : l.routes) {
    if (Error err = checkCIDR(r)) return usageError(err.message());
  }
  std::optional<IPAddr> a4 = IPAddr::parse(*v4);
  if (!a4 || !a4->is4()) return usageError("invalid --vpn-ipv4");
  std::optional<IPAddr> a6 = IPAddr::parse(*v6);
  if (!a6 || a6->is4() || a6->is4In6() || !a6->zone().empty()) return usageError("invalid --vpn-ipv6");
  if (*mtu < 576 || *mtu > 65535) return usageError("--vpn-mtu must be 576-65535");
  if (tunName->empty() || tunName->size() >= IFNAMSIZ) return usageError("--tun-name must be 1-15 bytes");

  l.clientArgs = flags.rest();
  for (const char* own : {"tun-fd", "tun-fd-socket", "vpn-ipv4", "vpn-ipv6", "vpn-mtu", "session-file"}) {
    if (!flagValues(l.clientArgs, own, kClientBoolFlags).empty()) {
      return usageError(std::string("--") + own + " is the launcher's to set; give the launcher's flags before \"--\"");
    }
  }
  std::vector<std::string> hosts = flagValues(l.clientArgs, "server-host", kClientBoolFlags);
  l.serverHost = hosts.empty() ? "" : hosts.back();
  if (*routeDefault && l.serverHost.empty()) {
    return usageError("--route-default needs the client's --server-host after \"--\"");
  }

  if (!client->empty()) {
    l.clientPath = *client;
  } else {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    // Installed side by side, or the two directories of a build tree.
    for (const std::string& c : {dir + "/" + kClientProgram, dir + "/../vexlortcp-vpn-client/" + kClientProgram}) {
      if (!dir.empty() && isExecutableFile(c)) {
        l.clientPath = c;
        break;
      }
    }
    if (l.clientPath.empty()) l.clientPath = lookPath(kClientProgram).value_or("");
    if (l.clientPath.empty()) {
      errLine(std::string(kClientProgram) + " not found next to the launcher or on PATH; give --client PATH");
      return 1;
    }
  }
  if (!isExecutableFile(l.clientPath)) {
    errLine("client " + l.clientPath + " is not an executable file");
    return 1;
  }

  l.tunName = *tunName;
  l.vpnIPv4 = a4->toString();
  l.vpnIPv6 = a6->toString();
  l.mtu = *mtu;
  l.routeDefault = *routeDefault;
  l.handoff = *handoff;
  l.handoffSocket = *handoffSocket;
  l.reconnect = *reconnect;
  l.stateDir = stateDir->empty() ? defaultStateDir() : *stateDir;
  return l.run();
}

}  // namespace vx::launch
