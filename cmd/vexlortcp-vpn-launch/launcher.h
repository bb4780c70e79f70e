// The launcher's run: the Linux stand-in for the Android app. It makes the TUN interface,
// gives it the client's VPN addresses and MTU, routes traffic into it as asked, starts
// vexlortcp-vpn-client with the descriptor (by number, or over the hand-off socket), and
// starts it again when it ends with an error, keeping the interface and the routes
// meanwhile, until a stop, a clean end, or an end that a new client would meet again.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-launch/options.h"
#include "internal/common/error.h"

namespace vx::launch {

// Runs until the tunnel ends; returns the program's exit status.
int runLauncher(const LaunchOptions& o);

// Removes what a launcher of this interface that no longer runs left behind: its rules,
// routes and persistent interface, its resolvers, the session its client left open; its
// status record then says it stopped. Takes the state lock (an error while a launcher
// holds it). True when there was anything to remove.
Result<bool> clearLeftovers(const std::string& stateDir, const std::string& tunName);

// What the launcher does once the client has ended.
struct AfterEnd {
  bool restart = false;
  int exitStatus = 0;       // the launcher's, when it stops
  bool unfixable = false;   // a new client would end alike: the client said so, or its OPEN
                            // was refused kOpenRefusalsToGiveUp times in a row
  bool notReached = false;  // the client's OPEN got no answer
  bool openRefused = false; // the server refused the client's OPEN
};
// An OPEN refused this often in a row is refused for good: a server that holds the
// addresses for another client, or has too many sessions from this host, after 1 + 2 s.
inline constexpr int kOpenRefusalsToGiveUp = 3;
// The launcher's exit status after an end that a new client would meet again, so that a
// service manager that restarts a failed launcher can be told not to (systemd's
// RestartPreventExitStatus=).
inline constexpr int kGaveUpExitStatus = 3;
// From the client's wait status: stop after a stop asked for (stopAsked), a clean end, a
// configuration error (2), the client's word that a restart would meet the same end (its
// exit status 3), its OPEN refused for the kOpenRefusalsToGiveUp-th time in a row
// (`refusedInARow` counts this end too), or any end when restarts are off; otherwise
// restart. The launcher ends with kGaveUpExitStatus after an end that a new client would
// meet again; the client's other statuses for the launcher (4, 5) become 1, as alone.
AfterEnd afterClientEnd(int waitStatus, bool stopAsked, bool reconnect, int refusedInARow = 0);

// The restart delay after `failures` ends in a row without a working minute between
// them: 1 s, 2 s, 4 s, ... at most 30 s.
std::chrono::seconds restartDelay(int failures);

// What the launcher sets in the client's environment: it asks to be told, by the exit
// status, of an end that a restart would meet again.
std::vector<std::string> clientEnvironment();

// The hand-off as the Android app performs it: connect to the client's socket and send one
// marker byte with the TUN descriptor as SCM_RIGHTS.
Error sendTunFD(const std::string& path, int tunFd);

}  // namespace vx::launch
