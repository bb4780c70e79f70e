#include "cmd/vexlortcp-vpn-launch/log.h"

#include "internal/common/exec.h"
#include "internal/common/output.h"
#include "internal/common/sd_notify.h"

namespace vx::launch {

void logLine(const std::string& text) { printLine("launch: " + text); }
void errLine(const std::string& text) { printErrLine("launch: " + text); }

void tellServiceManager(const std::string& state) {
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
