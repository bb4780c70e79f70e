// What the launcher does with a client's lines. Standard output is passed on as it is,
// except the lines that the launcher acts on: "VPN READY", the hand-off's "TUNFD READY",
// and the client's reachability lines, which the launcher tells in its own words across
// clients (outage.h). On standard error the client's last words, its "VPN stopped: ..."
// line and the "what to change: ..." line after it, are held: the launcher's line about the
// end says them once, or they are passed on as they are; any other line is passed on.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vx::launch {

class ClientLines {
 public:
  using Relay = std::function<void(const std::string&)>;

  enum class Kind {
    Other,        // passed on
    Ready,        // "VPN READY", passed on
    TunFdReady,   // "TUNFD READY <socket>", passed on
    Unreachable,  // the client's unreachable line: not passed on
    Reachable,    // the client's reachable-again line: not passed on
  };
  struct Stdout {
    Kind kind = Kind::Other;
    std::string value;  // the socket of TunFdReady, the HH:MM:SS of Unreachable
  };
  // What a line of standard output is; the caller passes on what is passed on.
  static Stdout classify(const std::string& line);
  static bool passedOn(Kind k) { return k != Kind::Unreachable && k != Kind::Reachable; }

  // A line of standard error: held, or passed on to `relay` (held lines first).
  void onStderr(const std::string& line, const Relay& relay);
  // The held "VPN stopped: ..." line, and the "what to change" after it without its prefix.
  const std::string& stopped() const { return stopped_; }
  const std::string& whatToChange() const { return change_; }
  // The client's last line on standard error that is not advice, held or not.
  const std::string& lastErrorLine() const { return last_; }
  // Passes on what is held and forgets it.
  void release(const Relay& relay);
  // Forgets what is held: the launcher has said it.
  void consumed();

 private:
  std::string stopped_, change_, last_;
};

}  // namespace vx::launch
