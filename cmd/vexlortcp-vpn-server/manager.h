// The session manager: the registry of sessions (by identifier, IPv4 and IPv6 address) and
// the expiry sweep.
//
// Concurrency:
// - `mu` (read/write) guards the three maps and the count of sessions per client address. Writers: addOrGet (whole check-and-insert) and
//   remove (the deletions only). Readers: get, byAddress (the TUN reader's lookup), the
//   sweep's scan.
// - Lock order: mu before a session's mu. mu is never taken while a session lock is held:
//   remove calls close after releasing it.
// - The expiry sweep is a coroutine on a strand of the io_context given to newVPNManager
//   (the server's first); it reaches the manager only under SweepControl's lock, which the
//   destructor also takes, whatever thread it runs on.
// - All other fields are fixed at creation and read without a lock.
// - The io_context given to newVPNManager must outlive the manager.
// - The manager normally lives until the process ends. Its destructor detaches the sweep,
//   which then never touches the manager again and stops at its next wake-up.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/limits.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/common/duration.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/lane_socket.h"

namespace vx::server {

struct SessionIDHash {
  size_t operator()(const protocol::VPNSessionID& s) const;
};

struct VPNManagerOptions {
  // Where every session's completed uploads go (null: each refused, "VPN TUN is unavailable").
  std::shared_ptr<UploadSink> sink;
  int64_t maxChunk = 65535;
  int64_t maxPackets = 2048;  // queued return packets per session
  Duration pollWait = std::chrono::milliseconds(100);
  Duration timeout = std::chrono::seconds(300);  // idle time before the sweep removes a session
  debugStats* debug = nullptr;
  Duration sweepPeriod = std::chrono::seconds(30);  // zero or less: 30 s
  // Bytes all download queues together may hold; zero or less: no limit beyond maxPackets.
  int64_t maxQueuedBytes = 0;
  // Sessions one client address may open (counted for OPENs that name their address; an
  // IPv6 address by its /64, which one host may fill with addresses); zero or less: no limit.
  int64_t maxSessionsPerAddress = 0;
  // Sessions the addresses of one network may open together (an IPv4 /24, an IPv6 /48);
  // zero or less: no limit.
  int64_t maxSessionsPerPrefix = 0;
  // Sessions of the whole server; zero or less: as many as the address plan has addresses.
  int64_t maxSessions = 0;
  // Connections that may work for one session at once (a newer one closes the oldest), and
  // the batch reply bytes a session's peer may leave unread before it gets no new one;
  // zero or less: no limit.
  int64_t maxConnectionsPerSession = 0;
  int64_t maxUnreadReplyBytes = 0;
  // Answers a bulk OPEN with the long OPENED and takes the batch requests (docs/protocol.md);
  // off, the server is a base server to every client.
  bool bulk = true;
  // What a version 2 bulk session may be granted (dispatch_caps.h).
  CapsSettings caps;
  // The socket options of a connection once it carries a lanes session's traffic.
  protocol::LaneSocketOptions laneSocket;
};

// Who asks for a new session: the client of the credential its OPEN presented (null: none
// known), the connection's peer as host:port, whether it speaks TLS, and whether the OPEN
// asked for bulk mode.
struct SessionOrigin {
  std::shared_ptr<ClientRecord> client;
  std::string peer;
  bool tls = false;
  bool bulk = false;
};

// Why a session ended, for its line.
enum class SessionEnd { closed, expired, credentialRemoved };

class vpnManager {
 public:
  // Fills the record and starts the expiry sweep on `io` (every sweepPeriod, first one
  // sweepPeriod after creation).
  static std::unique_ptr<vpnManager> newVPNManager(asio::io_context& io, VPNManagerOptions o);
  ~vpnManager();

  // `owner`: the address of the client asking, held to maxSessionsPerAddress and its network
  // to maxSessionsPerPrefix new sessions; none: not counted. Every new session counts
  // against maxSessions; each refusal says which limit was hit (limits.h). `origin` goes to
  // a new session; an existing one that another client opened is refused ("session belongs
  // to another client").
  Result<std::shared_ptr<vpnSession>> addOrGet(const protocol::VPNSessionID& sid,
                                               const IPAddr& ipv4, const IPAddr& ipv6,
                                               int64_t mtu, const IPAddr* owner = nullptr,
                                               const SessionOrigin& origin = SessionOrigin{});
  std::shared_ptr<vpnSession> get(const protocol::VPNSessionID& sid);
  // The session that owns a VPN address (of either family); null when none does.
  std::shared_ptr<vpnSession> byAddress(const IPAddr& addr);
  // True when it removed the session (false: there was none). `why` is told in the
  // operator's line of its end.
  bool remove(const protocol::VPNSessionID& sid, SessionEnd why = SessionEnd::closed);

  // Every session as the session list shows it, in no particular order.
  std::vector<SessionSnapshot> listSessions();

  // One pass of the expiry sweep at once: removes every session that is closed or whose
  // last activity is older than `timeout`. The loop makes the same pass every sweepPeriod,
  // in slices, so that no io thread waits for the whole of it.
  void sweepOnce();

  // Sessions the registry holds at most: one per address of the IPv4 network.
  static constexpr size_t kMaxSessions = size_t{1} << 16;
  // What the caps count a client address under: the address (an IPv6 one by its /64), and
  // its network (/24, /48).
  static IPAddr addressKey(const IPAddr& a);
  static IPAddr prefixKey(const IPAddr& a);

  // Fixed settings.
  const int64_t maxChunk;
  const int64_t maxPackets;
  const Duration pollWait;
  const Duration timeout;
  const int64_t maxSessionsPerAddress;
  const int64_t maxSessionsPerPrefix;
  const int64_t maxSessions;
  const int64_t maxConnectionsPerSession;
  const int64_t maxUnreadReplyBytes;
  const bool bulk;
  const CapsSettings caps;
  const protocol::LaneSocketOptions laneSocket;
  debugStats* const debug;

 private:
  explicit vpnManager(const VPNManagerOptions& o);
  // The refusal of an OPEN by a cap, counted and told to the operator where it is hit:
  // `holder` holds `held` sessions, and `peer` asked.
  Result<std::shared_ptr<vpnSession>> refuse(Limit l, const std::string& holder, int64_t held,
                                             const std::string& peer);
  struct SweepControl;
  static asio::awaitable<void> cleanupLoop(std::shared_ptr<SweepControl> ctl, Duration period);
  // The sweep's slices: buckets of `sessions` looked at under one read lock, sessions
  // removed between two yields. Each takes well under a millisecond.
  static constexpr size_t kSweepBuckets = 256;
  static constexpr size_t kSweepRemovals = 16;
  Clock::time_point sweepCutoff() const;
  // Sessions noted for removal, each with whether it timed out (and was not merely closed).
  using SweepNotes = std::vector<std::pair<protocol::VPNSessionID, bool>>;
  // Removes a noted session, counting it when it timed out.
  void removeNoted(const protocol::VPNSessionID& sid, bool timedOut);
  // Notes the expired sessions of buckets [from, from + kSweepBuckets); returns the next
  // bucket, setting *last when there is none.
  size_t sweepSlice(size_t from, Clock::time_point cutoff, SweepNotes& expired, bool* last);

  const std::shared_ptr<UploadSink> sink_;
  const std::shared_ptr<DownloadBudget> budget_;
  std::shared_mutex mu;
  std::unordered_map<protocol::VPNSessionID, std::shared_ptr<vpnSession>, SessionIDHash> sessions;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv4;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv6;
  std::unordered_map<IPAddr, int64_t, IPAddrHash> perOwner;   // sessions per addressKey
  std::unordered_map<IPAddr, int64_t, IPAddrHash> perPrefix;  // sessions per prefixKey
  std::shared_ptr<SweepControl> sweep;
};

}  // namespace vx::server
