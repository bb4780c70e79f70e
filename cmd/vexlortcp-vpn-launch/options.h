// The launcher's command line: its own flags, defined once in one table, before "--", and
// the client's flags after it, which go to the client unchanged and are read here only with
// the client's own table (cmd/vexlortcp-vpn-client/options.h). A tunnel's configuration file
// (config.h) holds the same flags as keys and becomes the same command line. Everything is
// checked before anything on the host is touched, the client's flags by the client's own
// checks run here: the result is the LaunchOptions that runLauncher runs, or the text and
// exit status that end the program instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-client/server_list.h"
#include "internal/common/flags.h"

namespace vx::launch {

// The firewall mark of the client's lane sockets and the routing table of the default
// route into the tunnel, unless --fwmark says otherwise (0: host routes to the server).
inline constexpr int64_t kDefaultFwmark = 0x766c;

struct LaunchOptions {
  std::string tunName;
  // The client's VPN addresses, in their canonical text; empty: a random one of the plan,
  // picked when the tunnel starts (addresses.h).
  std::string vpnIPv4, vpnIPv6;
  int64_t mtu = 1280;
  bool routeDefault = false;
  std::vector<std::string> routes;  // networks (CIDR) into the tunnel, in their order
  std::vector<std::string> dns;     // resolvers for the host while the tunnel is up
  int64_t fwmark = kDefaultFwmark;  // with routeDefault: policy routing by this mark
  bool daemon = false;              // go to the background once the tunnel is up
  std::string clientPath;           // the client program, found and checked
  bool handoff = false;             // pass the descriptor over the hand-off socket
  bool tunOffload = true;           // the interface with segmentation offload (tun_open.h)
  std::string handoffSocket;        // its path; empty: in a new private directory
  bool reconnect = true;            // restart the client after an end with an error
  std::string stateDir;
  // After "--", passed on unchanged (up to where the client's own reading stops).
  std::vector<std::string> clientArgs;
  // What the launcher needs to know of the client's flags, read with the client's table.
  std::string serverHost;  // the client's --server-host (the last one): a host, or a list
  int64_t serverPort = 53;
  // The servers of that list, read as the client reads it (one for a single host).
  std::vector<client::ServerEntry> servers;
  bool tls = false;
  bool tlsServerNameGiven = false;
  // The token from a configuration file: handed to the client on a pipe (--token-file
  // /dev/fd/N), never on a command line that every local user can read.
  std::optional<std::string> token;
  std::string configPath;  // the file the options came from, if any
};

// The launcher's own flags: name, kind, default and help text.
std::span<const FlagDef> launcherFlags();

// The client flags that the launcher sets itself; a command line may not give them after "--".
inline constexpr const char* kClientFlagsOfTheLauncher[] = {
    "tun-fd", "tun-fd-socket", "tun-offload", "vpn-ipv4", "vpn-ipv6", "vpn-mtu", "session-file",
    "fwmark", "server-start"};

// What a command line asks for: run with `options`, or end at once with `status` after
// `out` (help, version) and `err` (a usage error with the usage text, or a "launch: " line).
// `warn` goes to standard error before a run.
struct LaunchStart {
  std::optional<LaunchOptions> options;
  int status = 0;
  std::string out, err;
  std::string warn;
};

// Reads and checks the arguments (without the program name) and finds the client program
// (--client, or next to this program, or on PATH). `token` is a token that comes from
// elsewhere than the command line (a configuration file).
LaunchStart readLaunchCommandLine(const std::vector<std::string>& args, std::string_view version,
                                  const std::optional<std::string>& token = std::nullopt);

// Reads and checks a tunnel's configuration file: every problem of its lines at once, then
// the checks of the command line it stands for, each error with the line(s) that cause it
// ("PATH:LINE: ..."). The file must belong to this user or root and be writable by nobody
// else: it names the programs that run.
LaunchStart readLaunchConfig(const std::string& path, std::string_view version);
// The same from the file's text, without looking at the file itself.
LaunchStart readLaunchConfigText(const std::string& path, std::string_view text,
                                 std::string_view version);

// The keys a configuration file may hold (config.h).
struct ConfigVocabulary;
const ConfigVocabulary& configVocabulary();

// What one start of the client gets beyond the options: its descriptor (by number, or the
// hand-off socket), its session file, and what the run decided.
struct ClientRun {
  int tunFd = -1;
  std::string handoffSocket;
  std::string sessionFile;
  int64_t fwmark = 0;         // the lanes' firewall mark (policy routing); 0: none
  std::string serverAddress;  // set: the server's address, resolved once, for its name
  int tokenFd = -1;           // set: the token is on this descriptor (a pipe)
  bool offloadHeader = false;  // the descriptor has the kernel's offload header
  // With a list of servers: the place in it the client begins at (it moves on after each
  // restart); -1: none given.
  int64_t serverStart = -1;
};
// The client's arguments: the descriptor, the addresses, MTU and session file that the
// launcher sets, bulk mode (which a later --bulk=false among the user's flags turns off),
// the mark, whether the descriptor has the offload header, with a list of servers the place
// to begin at, then the user's client flags, then what the run pins (the server's address
// for its name, or the list with the addresses for its names, and the token's descriptor).
std::vector<std::string> clientArguments(const LaunchOptions& o, const ClientRun& run);
std::vector<std::string> clientArguments(const LaunchOptions& o, int tunFd,
                                         const std::string& handoffSocket,
                                         const std::string& sessionFile);

// The client program next to this program (installed side by side, or the two directories
// of a build tree), else on PATH; empty when there is none.
std::string findClientProgram();

}  // namespace vx::launch
