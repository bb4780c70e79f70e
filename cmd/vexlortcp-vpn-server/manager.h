// The session manager: the registry of sessions (by identifier, IPv4 and IPv6 address) and
// the expiry sweep.
//
// Concurrency:
// - `mu` (read/write) guards the three maps. Writers: addOrGet (whole check-and-insert) and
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

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/common/duration.h"
#include "internal/common/ipaddr.h"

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
  // Answers a bulk OPEN with the long OPENED and takes the batch requests (docs/protocol.md);
  // off, the server is a base server to every client.
  bool bulk = true;
};

class vpnManager {
 public:
  // Fills the record and starts the expiry sweep on `io` (every sweepPeriod, first one
  // sweepPeriod after creation).
  static std::unique_ptr<vpnManager> newVPNManager(asio::io_context& io, VPNManagerOptions o);
  ~vpnManager();

  Result<std::shared_ptr<vpnSession>> addOrGet(const protocol::VPNSessionID& sid,
                                               const IPAddr& ipv4, const IPAddr& ipv6,
                                               int64_t mtu);
  std::shared_ptr<vpnSession> get(const protocol::VPNSessionID& sid);
  // The session that owns a VPN address (of either family); null when none does.
  std::shared_ptr<vpnSession> byAddress(const IPAddr& addr);
  // True when it removed the session (false: there was none).
  bool remove(const protocol::VPNSessionID& sid);

  // One pass of the expiry sweep (the loop calls this every sweepPeriod): removes every
  // session that is closed or whose last activity is older than `timeout`.
  void sweepOnce();

  // Fixed settings.
  const int64_t maxChunk;
  const int64_t maxPackets;
  const Duration pollWait;
  const Duration timeout;
  const bool bulk;
  debugStats* const debug;

 private:
  explicit vpnManager(const VPNManagerOptions& o);
  struct SweepControl;
  static asio::awaitable<void> cleanupLoop(std::shared_ptr<SweepControl> ctl, Duration period);

  const std::shared_ptr<UploadSink> sink_;
  std::shared_mutex mu;
  std::unordered_map<protocol::VPNSessionID, std::shared_ptr<vpnSession>, SessionIDHash> sessions;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv4;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv6;
  std::shared_ptr<SweepControl> sweep;
};

}  // namespace vx::server
