#include "internal/common/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vx {

namespace {

// Tokens are short; a larger file is a mistake (a wrong path), not a token.
constexpr size_t kMaxTokenFile = 64 * 1024;

std::string sizeText(size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Reads an open descriptor to its end and closes it.
Result<std::string> readAll(int fd, const std::string& flag, const std::string& path,
                            size_t maxBytes) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errnoError(flag + ": read " + path + ": ", e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > maxBytes) {
      ::close(fd);
      return Error::make(flag + ": " + path + " is larger than " + sizeText(maxBytes));
    }
  }
  ::close(fd);
  return data;
}

Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return errnoError("--token-file: open " + path + ": ", e);
  }
  return readAll(fd, "--token-file", path, kMaxTokenFile);
}

}  // namespace

Result<std::string> resolveToken(const TokenSetting& s) {
  if (s.tokenSet && s.fileSet) return Error::make("--token and --token-file cannot be used together");
  if (!s.fileSet) return s.token;
  if (s.file.empty()) return Error::make("--token-file needs a path");
  Result<std::string> data = readSmallFile(s.file);
  if (!data) return data.error();
  std::string token = std::move(data).value();
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (token.empty()) return Error::make("--token-file: " + s.file + " holds no token");
  return token;
}

Result<std::string> readPrivateFile(const std::string& flag, const std::string& path,
                                    size_t maxBytes) {
  if (path.empty()) return Error::make(flag + " needs a path");
  // O_NOFOLLOW: a link put in the file's place cannot point the reader elsewhere; the
  // checks below look at the very file that is then read (fstat, not stat).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return Error::make(flag + ": " + path + " is a symbolic link; name the file itself");
    return errnoError(flag + ": open " + path + ": ", e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errnoError(flag + ": stat " + path + ": ", e);
  }
  auto refuse = [&](std::string why) -> Result<std::string> {
    ::close(fd);
    return Error::make(flag + ": " + path + " " + why);
  };
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return refuse("is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                  std::to_string(::geteuid()) + ")");
  }
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("may be read or written by others (mode ") + mode +
                  "); make it private: chmod 600 " + path);
  }
  // Blocking reads from here on: a regular file never makes a reader wait for long.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readAll(fd, flag, path, maxBytes);
}

}  // namespace vx
