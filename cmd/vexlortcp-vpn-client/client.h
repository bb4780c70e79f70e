// The client program after its flags are checked: the TUN descriptor, the session, the
// signal watcher, the supervisor and the exit path. main.cpp reads and checks the flags.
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

// Runs the client until its session ends and returns the exit status: 1 when the hand-off,
// creating the session, OPEN or the session itself failed, 0 after a stop or a quiet end.
int runClient(const ClientOptions& o);

}  // namespace vx::client
