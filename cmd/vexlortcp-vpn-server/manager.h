// The session manager: the registry of sessions (by identifier, IPv4 and IPv6 address), the
// expiry sweep and the TUN reader.
//
// Concurrency:
// - `mu` (read/write) guards the three maps. Writers: addOrGet (whole check-and-insert) and
//   remove (the deletions only). Readers: get, the sweep's scan, the TUN reader's lookup.
// - Lock order: mu before a session's mu. mu is never taken while a session lock is held:
//   remove calls close after releasing it, the TUN reader calls enqueue after releasing it.
// - The expiry sweep is a coroutine on its own strand of the io_context; the TUN reader is a
//   plain thread doing blocking reads (one packet per read) into one reused 65535-byte
//   buffer.
// - All other fields are fixed at creation and read without a lock.
// - The io_context given to newVPNManager must outlive the manager.
// - The manager normally lives until the process ends. Its destructor detaches the sweep
//   (which then never touches the manager again and stops at its next wake-up) and, when a
//   TUN reader runs, closes the TUN device so that the blocked read fails, and joins it.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "cmd/vexlortcp-vpn-server/spin_mutex.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/duration.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

struct SessionIDHash {
  size_t operator()(const protocol::VPNSessionID& s) const;
};

class vpnManager {
 public:
  // Fills the record and starts the expiry sweep on `io` (every sweepPeriod, first one
  // sweepPeriod after creation) and, when a TUN device is given, the TUN reader thread.
  static std::unique_ptr<vpnManager> newVPNManager(asio::io_context& io,
                                                   std::shared_ptr<TunDevice> tun, bool mockEcho,
                                                   int64_t maxChunk, int64_t maxPackets,
                                                   Duration pollWait, Duration timeout,
                                                   bool allowPrivate, debugStats* debug,
                                                   Duration sweepPeriod = std::chrono::seconds(30));
  ~vpnManager();

  Result<std::shared_ptr<vpnSession>> addOrGet(const protocol::VPNSessionID& sid,
                                               const IPAddr& ipv4, const IPAddr& ipv6,
                                               int64_t mtu);
  std::shared_ptr<vpnSession> get(const protocol::VPNSessionID& sid);
  void remove(const protocol::VPNSessionID& sid);

  // One pass of the expiry sweep (the loop calls this every sweepPeriod): removes every
  // session that is closed or whose last activity is older than `timeout`.
  void sweepOnce();

  // The VPN address plan.
  static const IPAddr kServerIPv4;  // 10.123.0.1
  static const IPAddr kServerIPv6;  // fd7a:5665:786c:6f72::1
  static const IPAddr kV4Prefix;    // 10.123.0.0/16
  static const IPAddr kV6Prefix;    // fd7a:5665:786c:6f72::/64

  // Fixed settings.
  const int64_t maxChunk;
  const int64_t maxPackets;
  const Duration pollWait;
  const Duration timeout;
  const std::shared_ptr<TunDevice> tun;
  spinThenWaitMutex tunWriteMu;  // held for one TUN write only
  const bool mockEcho;
  const bool allowPrivate;
  debugStats* const debug;

 private:
  vpnManager(std::shared_ptr<TunDevice> tun, bool mockEcho, int64_t maxChunk, int64_t maxPackets,
             Duration pollWait, Duration timeout, bool allowPrivate, debugStats* debug);
  struct SweepControl;
  static asio::awaitable<void> cleanupLoop(std::shared_ptr<SweepControl> ctl, Duration period);
  void tunReadLoop();

  std::shared_mutex mu;
  std::unordered_map<protocol::VPNSessionID, std::shared_ptr<vpnSession>, SessionIDHash> sessions;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv4;
  std::unordered_map<IPAddr, std::shared_ptr<vpnSession>, IPAddrHash> byIPv6;
  std::shared_ptr<SweepControl> sweep;
  std::thread tunReader;
};

}  // namespace vx::server
