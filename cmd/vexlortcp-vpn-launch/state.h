// What a launcher leaves on the host for the next one, in its state directory: the record
// of the routes it added (routes.h) and the client's session file (its open session, which
// a CLOSE frees on the server at once). One launcher per TUN name holds a lock on its files.
#pragma once

#include <chrono>
#include <string>

#include "cmd/vexlortcp-vpn-client/session_file.h"
#include "internal/common/error.h"

namespace vx::launch {

// Where a launcher of this user finds what an earlier one left: the same place every time
// (/run/vexlortcp-launch as root, else under $XDG_RUNTIME_DIR or /tmp).
std::string defaultStateDir();

// The names of one launcher's files in the state directory. An interface's name is unique
// only within its network namespace: launchers in other namespaces (tests, containers) may
// use the same one, and must not share its files.
struct StateFiles {
  std::string dir;
  std::string name;  // the interface's name and the network namespace's
  static StateFiles forInterface(const std::string& dir, const std::string& tunName);
  std::string routes() const { return dir + "/" + name + ".routes"; }
  std::string session() const { return dir + "/" + name + ".session"; }
};

// Sends CLOSE for the session to the server ("host:port" or "[host]:port") and waits for
// any answer: CLOSED, or an error reply for a session the server does not hold, both mean
// that nothing is left. An error when no answer came within the limit.
Error closeSession(const client::SessionRecord& rec, std::chrono::milliseconds limit);

// The lock on one TUN name's files in the state directory (made 0700 if missing).
class StateLock {
 public:
  static Result<StateLock> take(const std::string& dir, const std::string& tunName);
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vx::launch
