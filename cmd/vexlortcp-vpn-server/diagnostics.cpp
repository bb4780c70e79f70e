#include "cmd/vexlortcp-vpn-server/diagnostics.h"

#include <cinttypes>
#include <cstdarg>

#include "internal/common/output.h"
#include "internal/common/quote.h"

namespace vx::server {

namespace {

// Prefix, formatted text and line feed as one write, so lines of different tasks never mix.
void emit(const char* prefix, const char* fmt, va_list ap) {
  std::string line(prefix);
  line += vstrprintf(fmt, ap);
  line.push_back('\n');
  writeStdout(line);
}

}  // namespace

// A switched-off operation costs one flag test: nothing is formatted.
void logf(debugStats* d, const char* fmt, ...) {
  if (d == nullptr || !d->enabled) return;
  va_list ap;
  va_start(ap, fmt);
  emit("[DEBUG] ", fmt, ap);
  va_end(ap);
}

void packetf(debugStats* d, const char* fmt, ...) {
  if (d == nullptr || !d->packets) return;
  va_list ap;
  va_start(ap, fmt);
  emit("[PACKET] ", fmt, ap);
  va_end(ap);
}

void errorf(debugStats* d, const char* fmt, ...) {
  if (d == nullptr) return;
  d->errors.fetch_add(1, std::memory_order_relaxed);  // counted even when not printed
  if (!d->enabled) return;
  va_list ap;
  va_start(ap, fmt);
  emit("[ERROR] ", fmt, ap);
  va_end(ap);
}

void limitHit(debugStats* d, Limit l) {
  if (d == nullptr) return;
  d->limits.hits[static_cast<size_t>(l)].fetch_add(1, std::memory_order_relaxed);
}

std::string describeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return quote(ex.what());
  } catch (...) {
    return "unknown exception";
  }
}

void logEscaped(debugStats* d, const char* task, const std::exception_ptr& e) {
  if (e) errorf(d, "%s: %s", task, describeException(e).c_str());
}

std::string droppedLinesNotice(uint64_t dropped) {
  return strprintf("[DEBUG] LOG DROPPED lines=%" PRIu64 "\n", dropped);
}

std::string statsLine(debugStats& d, std::chrono::steady_clock::duration uptime) {
  using std::chrono::seconds;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(uptime).count();
  constexpr int64_t kSecond = 1'000'000'000;
  // Round to the nearest second, halves away from zero.
  const int64_t secs = ns >= 0 ? (ns + kSecond / 2) / kSecond : -((-ns + kSecond / 2) / kSecond);
  const std::string up = formatDuration(seconds(secs));
  // Each counter read on its own, in the order of the record: not a consistent snapshot.
  const int64_t conns = d.activeConns.load();
  const int64_t sessions = d.activeSessions.load();
  const uint64_t upPackets = d.upPackets.load();
  const uint64_t downPackets = d.downPackets.load();
  const uint64_t upBytes = d.upBytes.load();
  const uint64_t downBytes = d.downBytes.load();
  const uint64_t dropped = d.dropped.load();
  const uint64_t errors = d.errors.load();
  const std::string tls =
      d.tls == nullptr
          ? std::string()
          : strprintf(" tls_plain_refused=%" PRIu64, d.tls->plainRefused.load());
  return strprintf("[DEBUG] STATS uptime=%s conns=%" PRId64 " sessions=%" PRId64
                   " up_packets=%" PRIu64 " down_packets=%" PRIu64 " up_bytes=%" PRIu64
                   " down_bytes=%" PRIu64 " dropped=%" PRIu64 " errors=%" PRIu64 "%s\n",
                   up.c_str(), conns, sessions, upPackets, downPackets, upBytes, downBytes,
                   dropped, errors, tls.c_str());
}

asio::awaitable<void> statsLoop(debugStats& d, Duration interval) {
  if (interval <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the io_context is going away
    writeStdout(statsLine(d, std::chrono::steady_clock::now() - d.started));
    // Stay on the original tick grid. If ticks passed while printing, keep only the latest
    // one (the timer then fires at once) and drop the others.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period) * period;
  }
}

}  // namespace vx::server
