#include "cmd/vexlortcp-vpn-launch/log.h"

#include <unistd.h>

#include "internal/common/exec.h"
#include "internal/common/output.h"
#include "internal/common/sd_notify.h"

namespace vx::launch {

void logLine(const std::string& text) { printLine("launch: " + text); }
void errLine(const std::string& text) { printErrLine("launch: " + text); }

namespace {
int readyFd = -1;
}  // namespace

void tellReadyOn(int fd) { readyFd = fd; }

void tellServiceManager(const std::string& state) {
  if (readyFd >= 0 && state.rfind("READY=1", 0) == 0) {
    const char one = '1';
    (void)!::write(readyFd, &one, 1);
    ::close(readyFd);
    readyFd = -1;
  }
  static bool reported = false;
  if (Error err = notifyServiceManager(state); err && !reported) {
    reported = true;
    errLine(err.message());
  }
}

std::string endReason(int waitStatus, const std::string& lastErrorLine) {
  std::string why = waitStatusText(waitStatus);
  if (!lastErrorLine.empty()) why += ": " + lastErrorLine;
  return why;
}

}  // namespace vx::launch
