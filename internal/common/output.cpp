#include "internal/common/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/common/line_queue.h"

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

// Set once by startQueuedStdout and never freed: writers on other threads may use it up to
// the process's end.
std::atomic<LineQueue*> stdoutQueue{nullptr};

void writeOut(std::string_view text) {
  if (LineQueue* q = stdoutQueue.load(std::memory_order_acquire)) {
    q->push(std::string(text));
    return;
  }
  writeFd(STDOUT_FILENO, text);
}

void writeLineFd(int fd, std::string_view line) {
  auto put = [fd](std::string_view text) {
    if (fd == STDOUT_FILENO) {
      writeOut(text);
    } else {
      writeFd(fd, text);
    }
  };
  if (!line.empty() && line.back() == '\n') {
    put(line);
    return;
  }
  std::string withNewline;
  withNewline.reserve(line.size() + 1);
  withNewline.append(line);
  withNewline.push_back('\n');
  put(withNewline);
}

}  // namespace

void startQueuedStdout(std::string (*notice)(uint64_t dropped)) {
  if (stdoutQueue.load(std::memory_order_acquire) != nullptr) return;
  stdoutQueue.store(new LineQueue(STDOUT_FILENO, LineQueue::Limits{}, notice),
                    std::memory_order_release);
}

bool flushStdout(std::chrono::milliseconds stall) {
  LineQueue* q = stdoutQueue.load(std::memory_order_acquire);
  return q == nullptr || q->flush(stall);
}

uint64_t stdoutDropped() {
  LineQueue* q = stdoutQueue.load(std::memory_order_acquire);
  return q == nullptr ? 0 : q->dropped();
}

void endProcess(int status, std::chrono::milliseconds flushStall) {
  (void)flushStdout(flushStall);
  std::fflush(nullptr);
  ::_exit(status);
}

void writeStdout(std::string_view text) { writeOut(text); }
void writeStderr(std::string_view text) { writeFd(STDERR_FILENO, text); }
void printLine(std::string_view line) { writeLineFd(STDOUT_FILENO, line); }
void printErrLine(std::string_view line) { writeLineFd(STDERR_FILENO, line); }

}  // namespace vx
