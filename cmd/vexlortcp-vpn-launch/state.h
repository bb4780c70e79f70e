// What a launcher leaves on the host for the next one, in its state directory: the record
// of the routes it added (routes.h), of its DNS (dns.h), its status (status.h) and the
// client's session file (its open session, which a CLOSE frees on the server at once). One
// launcher per TUN name holds a lock on its files, and its process ID is in the lock file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
  std::string status() const { return dir + "/" + name + ".status"; }
  std::string dns() const { return dir + "/" + name + ".dns"; }
  std::string resolvConf() const { return dir + "/" + name + ".resolv.conf"; }
  std::string log() const { return dir + "/" + name + ".log"; }
  std::string lock() const { return dir + "/" + name + ".lock"; }
};

// The state directory's files of this network namespace's launchers, by their names (the
// `name` of StateFiles): those that have a status record.
std::vector<std::string> statusNames(const std::string& dir);

// Sends CLOSE for the session to the server ("host:port" or "[host]:port") and waits for
// any answer: CLOSED, or an error reply for a session the server does not hold, both mean
// that nothing is left. An error when no answer came within the limit.
// With a non-zero `fwmark`, its connection carries that firewall mark (policy routing sends
// it outside the tunnel, as it does the client's).
Error closeSession(const client::SessionRecord& rec, std::chrono::milliseconds limit,
                   int64_t fwmark = 0);

// Checks the state directory, making it (0700) if it is missing: it must be a directory,
// not a link to one (a trailing slash does not change that), of this user and writable by
// nobody else. Its files say which routes to delete and where to send a CLOSE. The error
// says what to do instead.
Error checkStateDir(const std::string& dir);

// The lock on one TUN name's files in the state directory (made 0700 if missing).
class StateLock {
 public:
  static Result<StateLock> take(const std::string& dir, const std::string& tunName);
  // The process ID of the launcher that holds the lock, or 0 when nobody does.
  static int holder(const std::string& dir, const std::string& tunName);
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vx::launch
