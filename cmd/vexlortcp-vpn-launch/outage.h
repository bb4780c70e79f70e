// The server's silence as the launcher tells it across clients. While a client runs, its
// own lines say when the server stopped and started answering (cmd/vexlortcp-vpn-client/
// reach.h); between clients, a client that ended because its OPEN got no answer says it by
// its exit status. One line when the server has not answered for a few seconds, the same
// line (the same time) every five minutes while that lasts, one line when it answers again
// with how long it was away; never one line per client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vx::launch {

class Outage {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  // The client said "server unreachable since HH:MM:SS, retrying".
  std::optional<std::string> clientSaidUnreachable(std::string_view since, Steady::time_point now,
                                                   Wall::time_point wallNow);
  // A client that started at `start` ended without its OPEN being answered.
  std::optional<std::string> openNotAnswered(Steady::time_point start, Steady::time_point now,
                                             Wall::time_point wallNow);
  // The server answered (a session opened, or the client said it is reachable again).
  std::optional<std::string> answered(Steady::time_point now);

  // Whether the line has been said and no answer came since.
  bool unreachable() const { return said_; }
  // The line as it stands: "server unreachable since HH:MM:SS, retrying".
  std::string describe() const;
  // When the silence began (the last answer), once it is said.
  Wall::time_point since() const { return sinceWall_; }

 private:
  std::optional<std::string> sayIfDue(Steady::time_point now);

  bool silent_ = false;  // no answer since since_ (said or not yet)
  bool said_ = false;
  Steady::time_point since_{};
  Wall::time_point sinceWall_{};
  Steady::time_point lastSaid_{};
};

}  // namespace vx::launch
