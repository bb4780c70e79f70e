// The tunnel's state as the launcher knows it, what it is, why and since when: kept for
// whoever asks, and told to a service manager on $NOTIFY_SOCKET as its STATUS= line
// (READY=1 with the first "up", STOPPING=1 with "stopping").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vx::launch {

enum class TunnelState {
  Starting,      // the interface is up, a client is starting
  Up,            // the session is open
  Unreachable,   // the server does not answer; the client retries
  Reconnecting,  // a client ended; the next one starts after a pause
  Stopping,      // SIGINT or SIGTERM
  Stopped,       // the launcher gave up: a new client would end alike
};
std::string_view stateName(TunnelState s);  // "starting", "up", ...

struct StatusRecord {
  TunnelState state = TunnelState::Starting;
  std::string reason;  // why, in words; may be empty
  std::chrono::system_clock::time_point since{};  // when the state began
};

class TunnelStatus {
 public:
  explicit TunnelStatus(std::string tunName) : tunName_(std::move(tunName)) {}
  // Records the state (its time only when the state changes) and tells the service manager.
  void set(TunnelState state, std::string reason = "");
  const StatusRecord& record() const { return record_; }
  // The STATUS= text of the record.
  std::string statusText() const;

 private:
  std::string tunName_;
  StatusRecord record_;
  bool started_ = false;
  bool readySent_ = false;
};

}  // namespace vx::launch
