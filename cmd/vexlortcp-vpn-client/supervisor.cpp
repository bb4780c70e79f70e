#include "cmd/vexlortcp-vpn-client/supervisor.h"

#include <memory>

#include "internal/common/output.h"

namespace vx::client {

std::string statsLine(const vpnClient& c) {
  const unsigned long long upPackets = c.upPackets.load();
  const unsigned long long downPackets = c.downPackets.load();
  const unsigned long long upBytes = c.upBytes.load();
  const unsigned long long downBytes = c.downBytes.load();
  return strprintf(
      "STATS up_packets=%llu down_packets=%llu up_bytes=%llu down_bytes=%llu upload_chunk=%lld "
      "download_chunk=%lld pollers=1 refused=%llu",
      upPackets, downPackets, upBytes, downBytes, static_cast<long long>(c.upSizer.Current()),
      static_cast<long long>(c.downSizer.Current()),
      static_cast<unsigned long long>(c.refused.load()));
}

namespace {

// The reachability watch of one run: a task of its own, so that it looks during OPEN too.
// run() ends it when it returns; its timer is cancelled so that nothing of it stays pending.
struct ReachWatch {
  explicit ReachWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
};

asio::awaitable<void> watchReach(vpnClient& c, std::shared_ptr<ReachWatch> w) {
  while (!w->done) {
    w->timer.expires_after(kReachLook);
    co_await w->timer.async_wait(kAsTuple);
    // After a stop nothing more is said: the program ends quietly.
    if (w->done || c.stopped.isSet()) break;
    if (std::optional<std::string> line =
            c.reach().look(SteadyClock::now(), WallClock::now())) {
      printLine(*line);
    }
  }
}

}  // namespace

asio::awaitable<Error> run(vpnClient& c, const PumpOffer& offer,
                           std::chrono::steady_clock::duration statsPeriod) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ReachWatch>(ex);
  asio::co_spawn(ex, watchReach(c, watch), logEscaped("reachability watch"));
  struct EndWatch {
    ReachWatch& w;
    ~EndWatch() {
      w.done = true;
      w.timer.cancel();
    }
  } endWatch{*watch};

  if (Error e = co_await c.open(offer)) co_return e;
  printLine("VPN READY");

  auto errors = std::make_shared<ErrorQueue>(ex);
  // The pumps get their own reference to the queue: they may outlive this call.
  c.startPumps(errors);

  // One timer serves all three events: it expires at the next tick, and the stop signal or
  // a reported error cancels it. The flags are looked at after every wake-up, so a wake-up
  // that comes while nobody waits is not lost.
  asio::steady_timer timer(ex);
  Wakers::Registration onStop(c.stopped.wakers(), &timer);
  Wakers::Registration onError(errors->wakers(), &timer);
  auto nextTick = std::chrono::steady_clock::now() + statsPeriod;
  for (;;) {
    if (c.stopped.isSet()) co_return Error();
    if (std::optional<Error> e = errors->tryTake()) {
      // The answer that ended the session (a server back without it, say) is an answer: said
      // before the session's end is.
      if (c.reach().unreachable()) {
        if (std::optional<std::string> line = c.reach().look(SteadyClock::now(), WallClock::now())) {
          printLine(*line);
        }
      }
      co_return *e;
    }
    timer.expires_at(nextTick);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (!ec || std::chrono::steady_clock::now() >= nextTick) {
      if (c.stopped.isSet()) continue;
      printLine(statsLine(c));
      nextTick += statsPeriod;
      // A thread that fell far behind skips the ticks it missed instead of bunching them.
      if (const auto now = std::chrono::steady_clock::now(); nextTick <= now) {
        nextTick = now + statsPeriod;
      }
    }
  }
}

}  // namespace vx::client
