#include "cmd/vexlortcp-vpn-launch/tunnel_state.h"

#include "cmd/vexlortcp-vpn-launch/log.h"

namespace vx::launch {

std::string_view stateName(TunnelState s) {
  switch (s) {
    case TunnelState::Starting: return "starting";
    case TunnelState::Up: return "up";
    case TunnelState::Unreachable: return "unreachable";
    case TunnelState::Reconnecting: return "reconnecting";
    case TunnelState::Stopping: return "stopping";
    case TunnelState::Stopped: return "stopped";
  }
  return "unknown";
}

std::string TunnelStatus::statusText() const {
  const std::string& why = record_.reason;
  switch (record_.state) {
    case TunnelState::Starting: return "interface " + tunName_ + " up, starting the client";
    case TunnelState::Up: return "tunnel up on " + tunName_ + (why.empty() ? "" : " (" + why + ")");
    case TunnelState::Unreachable: return why.empty() ? "server unreachable, retrying" : why;
    case TunnelState::Reconnecting: return "reconnecting" + (why.empty() ? "" : " " + why);
    case TunnelState::Stopping: return "stopping";
    case TunnelState::Stopped: return "stopped" + (why.empty() ? "" : ": " + why);
  }
  return "";
}

void TunnelStatus::set(TunnelState state, std::string reason) {
  if (!started_ || state != record_.state) record_.since = std::chrono::system_clock::now();
  started_ = true;
  record_.state = state;
  record_.reason = std::move(reason);
  std::string note;
  if (state == TunnelState::Up && !readySent_) {
    readySent_ = true;
    note = "READY=1\n";
  }
  if (state == TunnelState::Stopping) note = "STOPPING=1\n";
  tellServiceManager(note + "STATUS=" + statusText());
}

}  // namespace vx::launch
