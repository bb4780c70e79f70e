#include "cmd/vexlortcp-vpn-server/readiness.h"

#include <asio/experimental/as_tuple.hpp>
#include <cinttypes>

#include "internal/common/output.h"
#include "internal/common/sd_notify.h"

namespace vx::server {

std::string serviceStatus(const debugStats& d) {
  return strprintf("serving %" PRId64 " sessions, %" PRId64 " connections",
                   d.activeSessions.load(std::memory_order_relaxed),
                   d.activeConns.load(std::memory_order_relaxed));
}

asio::awaitable<void> serviceStatusLoop(debugStats& d, Duration interval) {
  if (!serviceManagerListens()) co_return;
  std::string last = serviceStatus(d);
  bool reported = false;
  auto send = [&d, &reported](const std::string& state) {
    const Error err = notifyServiceManager(state);
    if (err && !reported) {
      reported = true;  // once: a manager that went away would otherwise fill the log
      errorf(&d, "%s", err.message().c_str());
    }
  };
  send("READY=1\nSTATUS=" + last);
  if (interval <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string now = serviceStatus(d);
    if (now == last) continue;
    last = std::move(now);
    send("STATUS=" + last);
  }
}

void notifyStopping(debugStats* d) {
  if (!serviceManagerListens()) return;
  if (const Error err = notifyServiceManager("STOPPING=1\nSTATUS=stopping")) {
    errorf(d, "%s", err.message().c_str());
  }
}

}  // namespace vx::server
