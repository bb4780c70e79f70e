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
// - A waiting pull of a connection may also lend the thread that queues its packet the
//   connection's socket (an AnswerPath): enqueue then serves that pull's pass itself under
//   mu and sends the DATA response on the socket, so the packet does not first wait for the
//   pull's own thread to wake up. The pull's thread learns of it through a post, like a
//   wake-up, and writes only what the socket could not take at once. Nothing else uses the
//   socket while its pull waits; the path's lock keeps a close from overtaking a send.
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
struct debugStats;
class WakeSignal;  // one-shot broadcast event (session.cpp)
struct DirectWait;  // a waiting pull that lent its connection (session.cpp)

using Clock = std::chrono::steady_clock;

struct PullResult {
  std::vector<uint8_t> piece;  // a fresh copy
  int64_t total = 0;
  bool empty = false;  // the wait passed with nothing to deliver
  // The DATA response has been sent already by the thread that queued the packet (see
  // AnswerPath): `unsent` is the part the socket could not take at once, `sendError` what
  // stopped the send. `piece` is then empty.
  bool answered = false;
  std::vector<uint8_t> unsent;
  Error sendError;
};

// A connection's socket as another thread may use it to answer the connection's waiting
// pull: one non-blocking send under a lock that close() also takes, so the descriptor can
// never be closed (and its number reused) in the middle of a send.
class AnswerPath {
 public:
  explicit AnswerPath(int fd) : fd_(fd) {}
  AnswerPath(const AnswerPath&) = delete;
  AnswerPath& operator=(const AnswerPath&) = delete;

  // Sends what the socket takes at once, then runs `then` (still under the lock), with the
  // bytes sent and the error that stopped the send (would_block when the socket was full,
  // the closed-descriptor error after close()).
  template <class Then>
  void send(std::span<const uint8_t> bytes, Then then) {
    std::lock_guard<std::mutex> lock(m_);
    if (fd_ < 0) {
      then(size_t{0}, std::error_code(asio::error::bad_descriptor));
      return;
    }
    auto [ec, n] = sendOn(fd_, bytes);
    then(n, ec);
  }
  // From now on nothing is sent; waits for a send under way.
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    fd_ = -1;
  }

 private:
  static std::pair<std::error_code, size_t> sendOn(int fd, std::span<const uint8_t> bytes);
  std::mutex m_;
  int fd_;
};

// The packet line of a DATA response, printed by whoever sends it.
void downLine(debugStats* debug, const protocol::VPNSessionID& sid, uint32_t seq, int64_t offset,
              size_t bytes, int64_t total);

// What a pull needs to be answered by another thread: the path, the request being answered,
// and how long the connection allows it (its deadline).
struct PullAnswer {
  std::shared_ptr<AnswerPath> path;
  uint32_t requestID = 0;
  Clock::time_point until = Clock::time_point::max();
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
  // session is closed. With `answer`, a packet queued during the wait may be answered
  // directly on the connection (PullResult::answered).
  asio::awaitable<Result<PullResult>> pull(uint32_t ack, uint32_t seq, int64_t offset,
                                           int64_t limit, Duration wait,
                                           const PullAnswer* answer = nullptr);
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
  std::shared_ptr<WakeSignal> pullPassLocked(uint32_t ack, uint32_t seq, int64_t offset,
                                             int64_t limit,
                                             std::optional<Result<PullResult>>& done);
  // Sends the DATA response of the waiting pull that enqueue served (outside mu).
  void answerClaimed(const std::shared_ptr<DirectWait>& claimed);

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
