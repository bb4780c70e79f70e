// Passing open descriptors between processes over a Unix stream socket (SCM_RIGHTS): how a
// TUN descriptor reaches the client from the Android app or from the launcher. POSIX only:
// the client uses it on Android too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace vx {

// A blocking, close-on-exec Unix stream socket connected to path. Errors: "socket path too
// long: PATH", "socket: <reason>", "connect PATH: <reason>".
Result<int> connectUnix(const std::string& path);

// Sends `data` (at least one byte) as one message, with `fds` in one SCM_RIGHTS control
// message (no control data when there are none). Retries after a signal; a message that did
// not go out whole is an error ("short write", or the system's reason).
Error sendWithDescriptors(int sock, std::span<const uint8_t> data, std::span<const int> fds);

// One received message.
struct ReceivedMessage {
  size_t bytes = 0;      // ordinary bytes read; 0 when the peer closed without sending
  std::vector<int> fds;  // every descriptor of its SCM_RIGHTS messages, in order, close-on-exec;
                         // the caller owns them
  bool malformed = false;  // the control data did not parse; fds holds what came before
};

// Receives one message: up to data.size() ordinary bytes and up to controlBytes of control
// data. `flags` go to recvmsg (MSG_DONTWAIT, say). Retries after a signal; the error is the
// system's reason.
Result<ReceivedMessage> receiveWithDescriptors(int sock, std::span<uint8_t> data,
                                               size_t controlBytes, int flags = 0);

}  // namespace vx
