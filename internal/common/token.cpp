#include "internal/common/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

namespace {

// Tokens are short; a larger file is a mistake (a wrong path), not a token.
constexpr size_t kMaxTokenFile = 64 * 1024;

Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return errnoError("--token-file: open " + path + ": ", e);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errnoError("--token-file: read " + path + ": ", e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTokenFile) {
      ::close(fd);
      return Error::make("--token-file: " + path + " is larger than 64 KiB");
    }
  }
  ::close(fd);
  return data;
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

}  // namespace vx
