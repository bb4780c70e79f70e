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

asio::awaitable<Error> run(vpnClient& c, const PumpOffer& offer,
                           std::chrono::steady_clock::duration statsPeriod) {
  if (Error e = co_await c.open(offer)) co_return e;
  printLine("VPN READY");

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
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
    if (std::optional<Error> e = errors->tryTake()) co_return *e;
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
