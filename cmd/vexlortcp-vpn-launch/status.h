// The tunnel's status record: a small file in the state directory that the running launcher
// rewrites as events come (its start, the client's session, its STATS lines, restarts, the
// end), and that `status` reads and prints. The record has one way to change the tunnel's
// state, setState, with the reason that goes with it; anything that learns of a change
// (the client's lines, the run's restarts) calls it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::launch {

enum class TunnelPhase { Starting, Up, Reconnecting, Stopped };
std::string_view phaseName(TunnelPhase s);  // "starting", "up", "reconnecting", "stopped"

// What the record holds. Times are seconds since the epoch; 0: not yet.
struct TunnelRecord {
  int pid = 0;
  std::string config;  // the configuration file, if the launcher was started from one
  std::string tun;
  std::string server;  // host:port as the client was given it
  bool tls = false;
  TunnelPhase state = TunnelPhase::Starting;
  std::string reason;  // why the state is what it is (reconnecting, stopped)
  int64_t stateSince = 0;
  int64_t upSince = 0;  // the current session's start
  std::string session;  // its short tag
  uint64_t upBytes = 0, downBytes = 0, upPackets = 0, downPackets = 0;
  int64_t lastReply = 0;  // the last time the server was seen answering
  std::string ipv4, ipv6;
  bool picked = false;  // random addresses of the launcher's, not given
  std::string routing;  // how the default route is kept off the tunnel's own connections
  std::vector<std::string> routes;
  std::vector<std::string> dns;
  std::string dnsMethod;
  std::string log;  // where a daemon's lines go
};

// The file's text ("key value" lines) and back; unknown keys are skipped.
std::string formatTunnelRecord(const TunnelRecord& r);
TunnelRecord parseTunnelRecord(std::string_view text);

// What `status` prints for one tunnel: `running` says whether its launcher still runs (a
// record of a killed one says what it left behind). `now` in seconds since the epoch.
std::string describeStatus(const TunnelRecord& r, bool running, int64_t now);

// The running launcher's record, written whole (a new file renamed over the old) on every
// change. Write failures are said once and otherwise ignored: the tunnel does not depend on
// its record.
class StatusFile {
 public:
  explicit StatusFile(std::string path);
  TunnelRecord& record() { return r_; }
  const TunnelRecord& record() const { return r_; }

  // The tunnel's state from now on, and why.
  void setState(TunnelPhase state, std::string reason);
  // A line of the client's standard output: "VPN READY" (the session is up), a STATS line
  // (its counters; counters that moved show that the server answered).
  void noteClientLine(std::string_view line);
  void noteSession(std::string tag);
  void noteReply();
  // The server has not answered since `since` (seconds since the epoch): a STATS line that
  // came after it may have set a later last reply than the last answer.
  void noteSilentSince(int64_t since);
  // Writes the record now.
  void write();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TunnelRecord r_;
  bool reported_ = false;
};

// Seconds since the epoch, now.
int64_t wallClock();

}  // namespace vx::launch
