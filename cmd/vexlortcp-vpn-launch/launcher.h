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

// What the launcher does once the client has ended.
struct AfterEnd {
  bool restart = false;
  int exitStatus = 0;      // the launcher's, when it stops
  bool unfixable = false;  // the client said a new one would end alike
};
// From the client's wait status: stop after a stop asked for (stopAsked), a clean end, a
// configuration error (2), the client's word that a restart would meet the same end (its
// exit status 3, which the launcher reports as 1), or any end when restarts are off;
// otherwise restart.
AfterEnd afterClientEnd(int waitStatus, bool stopAsked, bool reconnect);

// The restart delay after `failures` ends in a row without a working minute between
// them: 1 s, 2 s, 4 s, ... at most 30 s.
std::chrono::seconds restartDelay(int failures);

// The client's arguments: the descriptor (its number, or the hand-off socket) and whether
// it has the offload header, the addresses, MTU and session file that the launcher sets,
// bulk mode (which a later --bulk=false among the user's flags turns off), then the user's
// client flags.
std::vector<std::string> clientArguments(const LaunchOptions& o, int tunFd,
                                         const std::string& handoffSocket,
                                         const std::string& sessionFile,
                                         bool offloadHeader = false);
// What the launcher sets in the client's environment: it asks to be told, by the exit
// status, of an end that a restart would meet again.
std::vector<std::string> clientEnvironment();

// The hand-off as the Android app performs it: connect to the client's socket and send one
// marker byte with the TUN descriptor as SCM_RIGHTS.
Error sendTunFD(const std::string& path, int tunFd);

}  // namespace vx::launch
