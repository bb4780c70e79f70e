/*
 * Formats printf-style text into strings and writes text to the standard streams. The four public
 * writers end in writeFd, which holds one mutex shared by both streams until the text is out or a
 * write fails.
 */
#include "internal/common/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace vx {

std::string vstrprintf(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // Formatting consumes a va_list, so the first pass uses a copy and leaves ap for the second.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminating NUL: 511 characters still fit, 512 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

void writeFd(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(outputMutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stdout
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeLineFd(int fd, std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    writeFd(fd, line);
    return;
  }
  // Text and line feed are joined first so that they go out in one write.
  std::string withNewline;
  withNewline.reserve(line.size() + 1);
  withNewline.append(line);
  withNewline.push_back('\n');
  writeFd(fd, withNewline);
}

}  // namespace

void writeStdout(std::string_view text) { writeFd(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeFd(STDERR_FILENO, text); }
void printLine(std::string_view line) { writeLineFd(STDOUT_FILENO, line); }
void printErrLine(std::string_view line) { writeLineFd(STDERR_FILENO, line); }

}  // namespace vx
