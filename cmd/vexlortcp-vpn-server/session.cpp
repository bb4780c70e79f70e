// Concurrency model: see session.h. In short: mu for the download side (short steps only),
// upMu for the whole of push, and a wake-up signal that reaches each waiting pull through
// its own executor.
#include "cmd/vexlortcp-vpn-server/session.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/intake.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "internal/common/output.h"

namespace vx::server {

// A one-shot broadcast event. Waiters register after they have released the session lock,
// so the signal has a small lock of its own (a leaf: nothing is taken while it is held).
// Firing marks it fired and posts a cancel of every registered timer to that timer's own
// executor; a waiter that comes after the firing is refused and looks at the queue again.
class WakeSignal {
 public:
  using Timer = asio::steady_timer;

  // False when the signal has fired already.
  bool add(const asio::any_io_executor& ex, const std::shared_ptr<Timer>& timer) {
    std::lock_guard<std::mutex> lock(m_);
    if (fired_) return false;
    waiters_.push_back({ex, timer});
    return true;
  }

  void removeWaiter(const Timer* timer) {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].timer.get() == timer) {
        waiters_[i] = std::move(waiters_.back());
        waiters_.pop_back();
        return;
      }
    }
  }

  // Called with the session's mu held; never blocks beyond the signal's own short lock.
  void fire() {
    std::vector<Waiter> woken;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (fired_) return;
      fired_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) {
      // The posted handler keeps the timer alive even if its pull has gone in the meantime.
      asio::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
    }
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<Timer> timer;
  };
  std::mutex m_;
  bool fired_ = false;
  std::vector<Waiter> waiters_;
};

namespace {

// Registration of one wait with one signal, undone on every way out (also when the
// coroutine is destroyed while it waits), so an idle session's signal does not pile up
// the timers of polls that timed out.
class WaitRegistration {
 public:
  WaitRegistration(std::shared_ptr<WakeSignal> signal, const asio::any_io_executor& ex,
                   const std::shared_ptr<WakeSignal::Timer>& timer)
      : signal_(std::move(signal)), timer_(timer.get()) {
    added_ = signal_->add(ex, timer);
  }
  ~WaitRegistration() {
    if (added_) signal_->removeWaiter(timer_);
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  bool added() const { return added_; }

 private:
  std::shared_ptr<WakeSignal> signal_;
  const WakeSignal::Timer* timer_;
  bool added_ = false;
};

constexpr size_t kMaxPacket = 65535;

Clock::time_point deadlineAfter(Duration wait) {
  const auto now = Clock::now();
  if (wait <= Duration::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<Duration>(room) <= wait) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace

std::shared_ptr<vpnSession> vpnSession::newVPNSession(vpnManager* manager, IPAddr ipv4,
                                                      IPAddr ipv6, int64_t mtu, int64_t maxChunk,
                                                      protocol::VPNSessionID sid,
                                                      int64_t maxPackets) {
  return std::shared_ptr<vpnSession>(new vpnSession(manager, std::move(ipv4), std::move(ipv6),
                                                    mtu, maxChunk, sid, maxPackets));
}

vpnSession::vpnSession(vpnManager* manager, IPAddr ipv4, IPAddr ipv6, int64_t mtu,
                       int64_t maxChunk, protocol::VPNSessionID sid, int64_t maxPackets)
    : sid(sid),
      ipv4(std::move(ipv4)),
      ipv6(std::move(ipv6)),
      mtu(mtu),
      maxChunk(maxChunk),
      maxPackets(maxPackets),
      manager(manager),
      notify(std::make_shared<WakeSignal>()),
      lastSeen(Clock::now()) {}

vpnSession::~vpnSession() = default;

void vpnSession::touch() {
  std::lock_guard<std::mutex> lock(mu);
  touchLocked();
}

void vpnSession::touchLocked() { lastSeen = Clock::now(); }

void vpnSession::signalLocked() {
  notify->fire();
  notify = std::make_shared<WakeSignal>();
}

void vpnSession::activity(Clock::time_point* seen, bool* isClosed) {
  std::lock_guard<std::mutex> lock(mu);
  *seen = lastSeen;
  *isClosed = closed;
}

bool vpnSession::enqueue(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  debugStats* debug = manager != nullptr ? manager->debug : nullptr;
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    if (static_cast<int64_t>(packets.size()) >= maxPackets) {
      if (debug != nullptr) debug->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    number = nextDown++;
    packets[number].assign(packet.begin(), packet.end());
    touchLocked();
    signalLocked();
    // Counted before any pull can see the packet.
    if (debug != nullptr) {
      debug->downPackets.fetch_add(1, std::memory_order_relaxed);
      debug->downBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    }
  }
  if (debug != nullptr && debug->packets) {
    packetf(debug, "QUEUE sid=%s seq=%" PRIu32 " bytes=%zu",
            protocol::shortSessionTag(sid).c_str(), number, packet.size());
  }
  return true;
}

Result<int64_t> vpnSession::push(uint32_t seq, int64_t offset, int64_t total,
                                 std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> upLock(upMu);
  const auto len = static_cast<int64_t>(data.size());

  // 1. Validity.
  if (total < 1 || total > static_cast<int64_t>(kMaxPacket) || len < 1 || len > maxChunk ||
      offset < 0 || offset > total - len) {
    return Error::make("invalid packet fragment");
  }
  // 2. A retry of the packet that completed last: answered, never accepted twice.
  if (haveLastComplete && seq == lastComplete) {
    touch();
    return lastCompleteTotal;
  }
  // 3, 4. Only the expected packet may be worked on.
  if (seq < expectedUp) return Error::make(strprintf("old upload sequence %" PRIu32, seq));
  if (seq > expectedUp) {
    return Error::make(
        strprintf("upload sequence %" PRIu32 " expected %" PRIu32, seq, expectedUp));
  }
  // 5. Start of a packet.
  if (!haveCurrent) {
    if (offset != 0) return Error::make("first fragment offset must be zero");
    haveCurrent = true;
    currentSeq = seq;
    currentTotal = total;
    currentBuf = std::vector<uint8_t>();
    currentBuf.reserve(static_cast<size_t>(total));  // appending never reallocates
  }
  // 6. Same packet.
  if (currentSeq != seq || currentTotal != total) {
    return Error::make("packet fragment metadata changed");
  }
  const auto accepted = static_cast<int64_t>(currentBuf.size());
  // 7. Retry of bytes already held: must match them and must not reach past them.
  if (offset < accepted) {
    if (offset + len <= accepted &&
        std::memcmp(currentBuf.data() + offset, data.data(), data.size()) == 0) {
      return accepted;
    }
    return Error::make("retry fragment does not match accepted data");
  }
  // 8. Gap.
  if (offset > accepted) {
    return Error::make(
        strprintf("fragment offset %" PRId64 " expected %" PRId64, offset, accepted));
  }
  // 9. Next fragment.
  currentBuf.insert(currentBuf.end(), data.begin(), data.end());
  const auto held = static_cast<int64_t>(currentBuf.size());
  if (held < total) {
    touch();
    return held;
  }
  // Complete: the packet leaves the reassembly buffer for a buffer of its own before the
  // intake sees it, and the reassembly ends whatever the intake decides.
  std::vector<uint8_t> packet = std::move(currentBuf);
  currentBuf = std::vector<uint8_t>();
  haveCurrent = false;
  if (Error err = acceptClientPacket(*manager, *this, packet)) return err;

  lastComplete = seq;
  lastCompleteTotal = total;
  haveLastComplete = true;
  ++expectedUp;
  touch();
  if (debugStats* debug = manager->debug) {
    debug->upPackets.fetch_add(1, std::memory_order_relaxed);
    debug->upBytes.fetch_add(static_cast<uint64_t>(total), std::memory_order_relaxed);
    if (debug->packets) {
      packetf(debug, "UP sid=%s seq=%" PRIu32 " bytes=%" PRId64,
              protocol::shortSessionTag(sid).c_str(), seq, total);
    }
  }
  return total;
}

std::shared_ptr<WakeSignal> vpnSession::pullPass(uint32_t ack, uint32_t seq, int64_t offset,
                                                 int64_t limit,
                                                 std::optional<Result<PullResult>>& done) {
  std::lock_guard<std::mutex> lock(mu);
  touchLocked();
  if (ack != protocol::kNoAck) {
    // Every packet numbered at most ack, compared as unsigned 32-bit numbers. The map is
    // ordered by that comparison, so the range below the bound is exactly that set, wherever
    // it lies in the queue.
    packets.erase(packets.begin(), packets.upper_bound(ack));
  }
  auto it = packets.find(seq);
  if (it != packets.end()) {
    const auto& pkt = it->second;
    const auto size = static_cast<int64_t>(pkt.size());
    if (offset >= size) {
      done.emplace(Error::make("pull offset beyond packet"));
      return nullptr;
    }
    const int64_t end = std::min(size, offset + limit);
    PullResult r;
    r.piece.assign(pkt.begin() + offset, pkt.begin() + end);
    r.total = size;
    done.emplace(std::move(r));
    return nullptr;
  }
  if (closed) {
    done.emplace(closedConnectionError());
    return nullptr;
  }
  return notify;
}

asio::awaitable<Result<PullResult>> vpnSession::pull(uint32_t ack, uint32_t seq, int64_t offset,
                                                     int64_t limit, Duration wait) {
  if (offset < 0 || limit <= 0 || limit > maxChunk) co_return Error::make("invalid pull");
  // The deadline is fixed here; wake-ups do not extend it.
  const Clock::time_point deadline = deadlineAfter(wait);
  std::shared_ptr<WakeSignal::Timer> timer;
  auto nothing = [] {
    PullResult empty;
    empty.empty = true;
    return empty;
  };
  for (;;) {
    std::optional<Result<PullResult>> done;
    std::shared_ptr<WakeSignal> signal = pullPass(ack, seq, offset, limit, done);
    if (done) co_return std::move(*done);
    if (Clock::now() >= deadline) co_return nothing();  // also a wait of 0: one look only
    // mu is released here; a firing after pullPass has already marked `signal` fired, and
    // then add() refuses and we look again at once.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (!timer) {
      timer = std::make_shared<WakeSignal::Timer>(ex);
      timer->expires_at(deadline);
    }
    WaitRegistration reg(std::move(signal), ex, timer);
    if (!reg.added()) continue;
    // Either the deadline (no error) or a cancel posted by a firing (operation_aborted);
    // the clock decides which, so a stray cancel only costs one more look.
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    if (Clock::now() >= deadline) co_return nothing();
  }
}

void vpnSession::close() {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return;
  closed = true;
  signalLocked();  // every waiting pull looks again and finds the session closed
}

}  // namespace vx::server
