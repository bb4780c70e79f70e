// The session file: where a client that was started with --session-file notes the session
// it holds on the server, so that whoever restarts it after a crash can close that session
// (CLOSE names a session by its identifier alone) instead of waiting for the server to
// expire it. The identifier is enough to close the session, so the file is the owner's only.
//
// Layout, two lines of text:
//   session <32 lower-case hexadecimal digits>
//   server <host:port as the client dialled it>
#pragma once

#include <optional>
#include <string>

#include "internal/common/error.h"
#include "internal/protocol/messages.h"

namespace vx::client {

struct SessionRecord {
  protocol::VPNSessionID sid{};
  std::string server;
};

// Replaces whatever is at path (a link is replaced, never followed) with a new file that
// only its owner may read and write.
Error writeSessionFile(const std::string& path, const SessionRecord& rec);

// nullopt when there is no file. A file that is not a regular file of this user, that
// others may write, or that does not hold the two lines is an error.
Result<std::optional<SessionRecord>> readSessionFile(const std::string& path);

}  // namespace vx::client
