#include "cmd/vexlortcp-vpn-client/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::client {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Error writeSessionFile(const std::string& path, const SessionRecord& rec) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "session ";
  for (uint8_t b : rec.sid) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  text += "\nserver " + rec.server + "\n";
  // O_EXCL after the unlink: the file is made here with these permissions, whatever was
  // at the path before (a link included).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errnoError("write session file " + path + ": ", errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("write session file " + path + ": ", errno);
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return errnoError("write session file " + path + ": ", err);
  }
  return Error();
}

Result<std::optional<SessionRecord>> readSessionFile(const std::string& path) {
  const std::string what = "session file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SessionRecord>();
    return errnoError(what + ": ", errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errnoError(what + ": ", e);
  }
  // Where it tells us to send a CLOSE must come from us.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    ::close(fd);
    return Error::make(what + ": not a regular file of this user that only it may write");
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;
  }
  ::close(fd);
  Error bad = Error::make(what + ": not a session file");
  static constexpr std::string_view kSession = "session ", kServer = "server ";
  const size_t nl = text.find('\n');
  if (nl == std::string::npos || text.compare(0, kSession.size(), kSession) != 0) return bad;
  const std::string hex = text.substr(kSession.size(), nl - kSession.size());
  SessionRecord rec;
  if (hex.size() != rec.sid.size() * 2) return bad;
  for (size_t i = 0; i < rec.sid.size(); ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad;
    rec.sid[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  const size_t nl2 = text.find('\n', nl + 1);
  if (nl2 == std::string::npos || text.compare(nl + 1, kServer.size(), kServer) != 0) return bad;
  rec.server = text.substr(nl + 1 + kServer.size(), nl2 - nl - 1 - kServer.size());
  if (rec.server.empty()) return bad;
  return std::optional<SessionRecord>(std::move(rec));
}

}  // namespace vx::client
