#include "cmd/vexlortcp-vpn-launch/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/vexlortcp-vpn-launch/config.h"
#include "cmd/vexlortcp-vpn-launch/launcher.h"
#include "cmd/vexlortcp-vpn-launch/log.h"
#include "cmd/vexlortcp-vpn-launch/state.h"
#include "cmd/vexlortcp-vpn-launch/status.h"
#include "internal/common/output.h"
#include "internal/common/quote.h"

namespace vx::launch {

namespace {

constexpr auto kUpWait = std::chrono::seconds(30);
constexpr auto kDownWait = std::chrono::seconds(20);

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage(const std::string& msg) {
  printErrLine(msg);
  printErrLine(
      "usage: vexlortcp-vpn-launch up [--daemon] NAME|FILE | down NAME|FILE | status [NAME|FILE]");
  return 2;
}

// Where a tunnel's files are, from its configuration file: only its interface and state
// directory are needed, so a file with other problems still names them (down must work
// for a tunnel whose file was broken since).
struct TunnelPlace {
  std::string tunName = "vexlortcp-c0";
  std::string stateDir;
};
Result<TunnelPlace> placeOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errnoError(path + ": ", errno);
  ::close(fd);
  const ParsedConfig config = parseConfig(readText(path), configVocabulary());
  TunnelPlace p;
  for (const FlagDef& d : launcherFlags()) {
    if (d.name == "tun-name") p.tunName = std::get<std::string>(d.def);
  }
  for (const ConfigLine& l : config.lines) {
    if (l.key == "tun-name") p.tunName = l.values.front();
    if (l.key == "state-dir") p.stateDir = l.values.front();
  }
  if (p.stateDir.empty()) p.stateDir = defaultStateDir();
  return p;
}

// The place of the tunnel that a NAME or a path names; nullopt after its usage error
// (status 2) was said.
std::optional<TunnelPlace> placeFor(const std::string& nameOrPath) {
  Result<std::string> path = configPathFor(nameOrPath);
  if (!path) {
    usage(path.error().message());
    return std::nullopt;
  }
  Result<TunnelPlace> place = placeOf(*path);
  if (!place) {
    printErrLine("launch: " + place.error().message());
    return std::nullopt;
  }
  return *place;
}

int up(const std::vector<std::string>& args, std::string_view version) {
  FlagSet flags("vexlortcp-vpn-launch up");
  flags.addBool("daemon", false, "go to the background once the tunnel is up");
  if (Error err = flags.parse(args)) return usage(isHelpRequest(err) ? "" : err.message());
  if (flags.rest().size() != 1) return usage("up takes one NAME or FILE");
  Result<std::string> path = configPathFor(flags.rest()[0]);
  if (!path) return usage(path.error().message());
  LaunchStart start = readLaunchConfig(*path, version);
  if (!start.out.empty()) writeStdout(start.out);
  if (!start.err.empty()) writeStderr(start.err);
  if (!start.options) return start.status;
  if (!start.warn.empty()) writeStderr(start.warn);
  if (flags.boolean("daemon")) start.options->daemon = true;
  return start.options->daemon ? runInBackground(*start.options) : runLauncher(*start.options);
}

int down(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("down takes one NAME or FILE");
  const std::optional<TunnelPlace> place = placeFor(args[0]);
  if (!place) return 2;
  const StateFiles files = StateFiles::forInterface(place->stateDir, place->tunName);
  const int pid = StateLock::holder(place->stateDir, files.name);
  bool stopped = false;
  if (pid != 0) {
    if (pid > 0 && ::kill(pid, SIGTERM) != 0) {
      printErrLine("launch: stop the launcher of " + place->tunName + " (pid " + std::to_string(pid) +
                   "): " + errnoError(errno).message());
      return 1;
    }
    const auto until = std::chrono::steady_clock::now() + kDownWait;
    while (StateLock::holder(place->stateDir, files.name) != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        printErrLine("launch: the launcher of " + place->tunName + " (pid " + std::to_string(pid) +
                     ") still runs after " + formatDuration(kDownWait));
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    logLine("stopped the launcher of " + place->tunName + " (pid " + std::to_string(pid) + ")");
    stopped = true;
  }
  // What a killed launcher left (a clean stop leaves nothing more).
  Result<bool> cleared = clearLeftovers(place->stateDir, place->tunName);
  if (!cleared) {
    printErrLine("launch: " + cleared.error().message());
    return 1;
  }
  if (!stopped && !*cleared) logLine(place->tunName + " was not up");
  return 0;
}

int status(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("status takes at most one NAME or FILE");
  std::string dir = defaultStateDir();
  std::vector<std::string> names;
  if (args.size() == 1) {
    const std::optional<TunnelPlace> place = placeFor(args[0]);
    if (!place) return 2;
    dir = place->stateDir;
    names.push_back(StateFiles::forInterface(dir, place->tunName).name);
  } else {
    names = statusNames(dir);
    if (names.empty()) {
      printLine("no tunnel has run here (no status in " + dir + ")");
      return 3;
    }
  }
  bool anyRunning = false;
  for (const std::string& name : names) {
    const std::string text = readText(dir + "/" + name + ".status");
    if (text.empty()) {
      printLine("tunnel " + name.substr(0, name.find(".net")) + ": not up (no status in " + dir + ")");
      continue;
    }
    const bool running = StateLock::holder(dir, name) != 0;
    anyRunning = anyRunning || running;
    writeStdout(describeStatus(parseTunnelRecord(text), running, wallClock()));
  }
  // As service managers say it: 0 while it runs, 3 when it does not.
  return anyRunning ? 0 : 3;
}

// The last lines of a file from `from` on.
std::string tail(const std::string& path, off_t from, size_t lines) {
  std::string text = readText(path);
  text = text.substr(std::min(text.size(), static_cast<size_t>(from)));
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0;) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
    ++n;
    if (n > lines) ++at;
  }
  return text.substr(at);
}

}  // namespace

bool isVerb(const std::string& arg) { return arg == "up" || arg == "down" || arg == "status"; }

Result<std::string> configPathFor(const std::string& arg) {
  if (arg.find('/') != std::string::npos) return arg;
  const bool named = !arg.empty() && arg.size() <= 64 && arg[0] != '.' &&
                     std::all_of(arg.begin(), arg.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                              c == '.' || c == '@';
                     });
  if (!named) {
    return Error::make("invalid tunnel name " + quote(arg) +
                       ": letters, digits, '-', '_', '.' and '@' (or a file's path with a '/')");
  }
  return std::string(kConfigDir) + "/" + arg + ".conf";
}

int runVerb(const std::vector<std::string>& args, std::string_view version) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "up") return up(rest, version);
  if (args[0] == "down") return down(rest);
  return status(rest);
}

int runInBackground(const LaunchOptions& o) {
  if (Error err = checkStateDir(o.stateDir)) {
    errLine(err.message());
    return 1;
  }
  const StateFiles files = StateFiles::forInterface(o.stateDir, o.tunName);
  const int logFd =
      ::open(files.log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) {
    errLine(errnoError("open " + files.log() + ": ", errno).message());
    return 1;
  }
  const off_t from = ::lseek(logFd, 0, SEEK_END);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    errLine(errnoError("pipe: ", errno).message());
    ::close(logFd);
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    errLine(errnoError("fork: ", errno).message());
    return 1;
  }
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    tellReadyOn(ready[1]);
    ::_exit(runLauncher(o));
  }
  ::close(ready[1]);
  ::close(logFd);
  pollfd p{ready[0], POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kUpWait).count()));
  } while (rc < 0 && errno == EINTR);
  char byte = 0;
  const ssize_t n = rc > 0 ? ::read(ready[0], &byte, 1) : -1;
  ::close(ready[0]);
  const std::string who = "(launcher pid " + std::to_string(pid) + ", its lines in " + files.log() + ")";
  if (n == 1) {
    logLine("tunnel " + o.tunName + " is up " + who);
    return 0;
  }
  if (n == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    writeStderr(tail(files.log(), from, 20));
    errLine("tunnel " + o.tunName + " did not come up " + who);
    return WIFEXITED(st) && WEXITSTATUS(st) != 0 ? WEXITSTATUS(st) : 1;
  }
  errLine("tunnel " + o.tunName + " is not up after " + formatDuration(kUpWait) +
          "; its launcher keeps trying in the background " + who +
          ": status shows why, down stops it");
  return 1;
}

}  // namespace vx::launch
