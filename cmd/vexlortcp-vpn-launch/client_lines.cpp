#include "cmd/vexlortcp-vpn-launch/client_lines.h"

#include <string_view>

#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "cmd/vexlortcp-vpn-client/reach.h"
#include "internal/common/exec.h"

namespace vx::launch {

namespace {
constexpr std::string_view kStopped = "VPN stopped: ";
constexpr std::string_view kTunFdReady = "TUNFD READY ";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
}  // namespace

ClientLines::Stdout ClientLines::classify(const std::string& line) {
  if (line == "VPN READY") return {Kind::Ready, ""};
  if (startsWith(line, kTunFdReady)) return {Kind::TunFdReady, line.substr(kTunFdReady.size())};
  if (const std::optional<client::ReachLine> r = client::parseReachLine(line)) {
    return r->unreachable ? Stdout{Kind::Unreachable, r->since} : Stdout{Kind::Reachable, ""};
  }
  return {Kind::Other, ""};
}

void ClientLines::onStderr(const std::string& line, const Relay& relay) {
  if (startsWith(line, client::kWhatToChangePrefix) && !stopped_.empty() && change_.empty()) {
    change_ = line.substr(client::kWhatToChangePrefix.size());
    return;
  }
  release(relay);
  if (!trimSpace(line).empty()) last_ = line;
  if (startsWith(line, kStopped)) {
    stopped_ = line;
    return;
  }
  relay(line);
}

void ClientLines::release(const Relay& relay) {
  if (!stopped_.empty()) relay(stopped_);
  if (!change_.empty()) relay(std::string(client::kWhatToChangePrefix) + change_);
  consumed();
}

void ClientLines::consumed() {
  stopped_.clear();
  change_.clear();
}

}  // namespace vx::launch
