// What the launcher says: its own lines, "launch: ..." on standard output and its errors on
// standard error (the client's lines pass through unchanged), and the tunnel's state for a
// service manager listening on $NOTIFY_SOCKET (systemd with Type=notify).
#pragma once

#include <string>

namespace vx::launch {

void logLine(const std::string& text);  // "launch: " + text on standard output
void errLine(const std::string& text);  // "launch: " + text on standard error

// State lines for the service manager ("READY=1", "STATUS=..."); nothing without one. A
// failing send is said once. READY=1 is also told, once, to the descriptor of
// tellReadyOn: the `up` that started this launcher in the background waits for it there.
void tellServiceManager(const std::string& state);
void tellReadyOn(int fd);

// Why the client ended, for the launcher's lines: the wait status in words, then the
// client's last line on standard error, if any ("exit status 1: VPN stopped: ...").
std::string endReason(int waitStatus, const std::string& lastErrorLine);

}  // namespace vx::launch
