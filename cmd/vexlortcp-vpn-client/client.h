// The client program after its flags are checked: the TUN descriptor, the session, the
// signal watcher, the supervisor and the end of the process. main.cpp reads and checks the
// flags (options.h) and calls runClient, as the server's main calls runServer.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/vexlortcp-vpn-client/session.h"

namespace vx::client {

struct ClientOptions {
  int64_t tunFd = -1;       // taken by number when >= 0
  std::string tunFdSocket;  // else received over this hand-off socket
  bool tunOffload = false;  // the descriptor has the kernel's offload header (tun_file.h)
  vpnClientOptions session;
};

// Runs the client until its session ends and ends the process once its output is written:
// status 1 when the hand-off, creating the session, OPEN or the session itself failed (or
// the launcher's status for an end that a restart would meet again), 0 after a stop or a
// quiet end.
[[noreturn]] void runClient(const ClientOptions& o);

}  // namespace vx::client
