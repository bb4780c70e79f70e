// A VPN session: upload reassembly and the download queue with its long polls.
//
// Concurrency:
// - `mu` guards notify, packets, nextDown, closed and lastSeen; it is held only for short,
//   non-suspending steps and never while a pull waits.
// - `upMu` guards the upload fields and is held for the whole of push, including the intake
//   and its TUN write, so one session's packets reach the TUN device in upload order.
// - Lock order: upMu before mu; upMu before the manager's tunWriteMu. Neither is held while
//   the registry lock is taken.
// - Connection coroutines call push and pull (each on the single-threaded io_context of its
//   connection, or on a strand in tests); enqueue and close may come from any thread:
//   other connections, the TUN reader thread, the expiry sweep.
// - A waiting pull parks a timer, set to its fixed deadline, on its own coroutine's executor
//   (the connection's io_context) and registers {executor, timer} with the current wake-up
//   signal. Firing the signal (always under mu) posts a cancel of each registered timer to
//   that waiter's executor, so no Asio object is ever touched from a foreign thread. A
//   woken pull looks at the queue again; a stray cancel only costs one extra look.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"

namespace vx::server {

class vpnManager;
class WakeSignal;  // one-shot broadcast event (session.cpp)

using Clock = std::chrono::steady_clock;

struct PullResult {
  std::vector<uint8_t> piece;  // a fresh copy
  int64_t total = 0;
  bool empty = false;  // the wait passed with nothing to deliver
};

class vpnSession : public std::enable_shared_from_this<vpnSession> {
 public:
  // newVPNSession
  static std::shared_ptr<vpnSession> newVPNSession(vpnManager* manager, IPAddr ipv4, IPAddr ipv6,
                                                   int64_t mtu, int64_t maxChunk,
                                                   protocol::VPNSessionID sid, int64_t maxPackets);
  ~vpnSession();

  void touch();
  // Queue a return packet (a copy is kept). False when refused (empty/oversized, closed, full).
  bool enqueue(std::span<const uint8_t> packet);
  // One PUSH fragment; the count of leading bytes now held, or an error.
  Result<int64_t> push(uint32_t seq, int64_t offset, int64_t total, std::span<const uint8_t> data);
  // One PULL; may wait up to `wait` on the calling coroutine's executor (a wait of zero or
  // less looks once). The closed-connection error when the packet is not queued and the
  // session is closed.
  asio::awaitable<Result<PullResult>> pull(uint32_t ack, uint32_t seq, int64_t offset,
                                           int64_t limit, Duration wait);
  void close();

  // For the expiry sweep: reads lastSeen and closed under mu.
  void activity(Clock::time_point* lastSeen, bool* closed);

  const protocol::VPNSessionID sid;
  const IPAddr ipv4;
  const IPAddr ipv6;
  const int64_t mtu;
  const int64_t maxChunk;
  const int64_t maxPackets;
  vpnManager* const manager;

 private:
  vpnSession(vpnManager* manager, IPAddr ipv4, IPAddr ipv6, int64_t mtu, int64_t maxChunk,
             protocol::VPNSessionID sid, int64_t maxPackets);
  void touchLocked();
  void signalLocked();
  // One look at the download queue under mu (steps 3 to 6 of a pull pass). Sets `done` when
  // the pull is answered; otherwise returns the signal to wait on.
  std::shared_ptr<WakeSignal> pullPass(uint32_t ack, uint32_t seq, int64_t offset, int64_t limit,
                                       std::optional<Result<PullResult>>& done);

  std::mutex mu;
  std::shared_ptr<WakeSignal> notify;
  std::map<uint32_t, std::vector<uint8_t>> packets;
  uint32_t nextDown = 0;
  bool closed = false;
  Clock::time_point lastSeen;

  std::mutex upMu;
  uint32_t expectedUp = 0;
  uint32_t currentSeq = 0;
  int64_t currentTotal = 0;
  std::vector<uint8_t> currentBuf;
  bool haveCurrent = false;
  uint32_t lastComplete = 0;
  int64_t lastCompleteTotal = 0;
  bool haveLastComplete = false;
};

}  // namespace vx::server
