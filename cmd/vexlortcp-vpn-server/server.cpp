#include "cmd/vexlortcp-vpn-server/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "cmd/vexlortcp-vpn-server/linux_setup.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/metrics.h"
#include "cmd/vexlortcp-vpn-server/metrics_http.h"
#include "cmd/vexlortcp-vpn-server/readiness.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "cmd/vexlortcp-vpn-server/tun_reader.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/common/address_plan.h"
#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/common/quote.h"

namespace vx::server {

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool isWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// IPv6 is missing from the system, or switched off for this socket family.
bool ipv6Unavailable(const std::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == std::errc::address_not_available || ec == std::errc::protocol_not_supported;
}

// `cause` receives the system's error of the step that failed.
Result<tcp::acceptor> listenOn(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                               bool dualStack, const std::string& addr,
                               std::error_code* cause = nullptr) {
  auto fail = [&addr, cause](const char* op, const std::error_code& ec) {
    if (cause != nullptr) *cause = ec;
    return Error::make("listen tcp " + addr + ": " + op + ": " + ec.message());
  };
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  if (dualStack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

// The text of an exception that escaped a task, quoted since it may hold anything.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return quote(ex.what());
  } catch (...) {
    return "unknown exception";
  }
}

// Logs an exception that escaped a task; the task itself has ended.
void logEscaped(debugStats* debug, const char* task, const std::exception_ptr& e) {
  if (e) errorf(debug, "%s: %s", task, describe(e).c_str());
}

// How long the exit waits for a standard output that takes nothing more (a stuck log
// reader) before it ends without the lines still queued.
constexpr auto kExitFlushStall = std::chrono::seconds(2);

[[noreturn]] void endProcess(int status) {
  // Every line accepted so far reaches standard output before the process ends, unless its
  // reader has stopped taking any.
  (void)flushStdout(kExitFlushStall);
  std::fflush(nullptr);
  // Connection services and the manager's tasks end with the process, not one by one:
  // _exit skips destructors that would race the io threads still running.
  ::_exit(status);
}

asio::awaitable<void> signalWatcher(asio::signal_set& signals, tcp::acceptor& acceptor,
                                    debugStats* debug) {
  auto [ec, sig] = co_await signals.async_wait(kAsTuple);
  (void)sig;
  if (ec) co_return;
  printLine("Stopping VexlorTCP VPN server...");
  notifyStopping(debug);
  // Closing the listener fails the pending accept and so ends the loop; done in a handler
  // of its own on the listener's executor.
  asio::post(acceptor.get_executor(), [&acceptor] {
    std::error_code ignored;
    acceptor.close(ignored);
  });
  // Delivery stays switched on: a second signal during the shutdown is swallowed here
  // instead of ending the process by its default action.
  for (;;) {
    auto [ec2, sig2] = co_await signals.async_wait(kAsTuple);
    (void)sig2;
    if (ec2) co_return;
  }
}

void runIo(asio::io_context& io, debugStats* debug) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that throws must not take the whole server down with it.
      logEscaped(debug, "io", std::current_exception());
    }
  }
}

}  // namespace

std::string listenAddress(std::string_view host, int64_t port) {
  return joinHostPort(host, std::to_string(port));
}

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& ex, std::string_view host,
                                int64_t port) {
  const std::string addr = listenAddress(host, port);
  if (port < 0 || port > 65535) return Error::make("listen tcp " + addr + ": invalid port");
  const auto p = static_cast<uint16_t>(port);

  if (isWildcardHost(host)) {
    std::error_code cause;
    Result<tcp::acceptor> dual =
        listenOn(ex, tcp::endpoint(asio::ip::address_v6::any(), p), true, addr, &cause);
    // Only a system without usable IPv6 falls back to IPv4 alone; "address in use" and the
    // like are reported as they are.
    if (dual || !ipv6Unavailable(cause)) return dual;
    return listenOn(ex, tcp::endpoint(asio::ip::address_v4::any(), p), false, addr);
  }

  const std::string hostText(host);
  std::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(hostText, ec);
  if (!ec) return listenOn(ex, tcp::endpoint(literal, p), false, addr);

  tcp::resolver resolver(ex);
  const tcp::resolver::results_type results =
      resolver.resolve(hostText, std::to_string(p), tcp::resolver::numeric_service, ec);
  if (ec) return Error::make("listen tcp " + addr + ": lookup " + hostText + ": " + ec.message());
  if (results.empty()) return Error::make("listen tcp " + addr + ": lookup " + hostText + ": no such host");
  return listenOn(ex, results.begin()->endpoint(), false, addr);
}

std::vector<std::string> bannerLines(const ServerOptions& o, const std::string& addr) {
  std::vector<std::string> lines;
  lines.push_back("VexlorTCP VPN server listening on " + addr);
  if (o.mockEcho) {
    lines.emplace_back("mode=mock-echo (no Internet forwarding)");
  } else {
    lines.push_back(strprintf("tun=%s mtu=%lld IPv4=%s IPv6=%s auto_nat=%s", o.tun.c_str(),
                              static_cast<long long>(o.mtu), addrplan::serverIPv4Cidr().c_str(),
                              addrplan::serverIPv6Cidr().c_str(),
                              o.autoNAT ? "true" : "false"));
  }
  if (o.tls) {
    lines.push_back("tls=on cert=" + o.tlsCertFile +
                    (o.tlsRequired ? " plain=refused" : " plain=served"));
  }
  lines.push_back(strprintf("chunk_max=%lld poll_wait=%s buffered_packets=%lld",
                            static_cast<long long>(o.chunkMax), formatDuration(o.pollWait).c_str(),
                            static_cast<long long>(o.bufferedPackets)));
  return lines;
}

int64_t machineMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return int64_t{1} << 30;  // unknown: assume 1 GiB
  return static_cast<int64_t>(pages) * size;
}

void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // best effort: the server runs with what it has
}

unsigned ioThreads() {
  // The cores this process may run on: a server confined to some CPUs (taskset, a cpuset of
  // its container) gets a thread per CPU it has, not per CPU of the machine.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  // Each io_context holds three descriptors of its own (epoll, its wake-up eventfd, a
  // timerfd); they may take at most an eighth of the descriptor limit, so that a server
  // started with very few descriptors still has room for connections.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return cores;
  const auto room = static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur / 24, cores));
  return std::max(1u, room);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, IoPool& pool, std::string token,
                                 vpnManager& manager, ConnSlots& slots, debugStats* debug,
                                 ConnTLS* tls) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    const size_t to = pool.next();
    auto [ec, socket] = co_await acceptor.async_accept(pool.at(to).get_executor(), kAsTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed by the signal watcher
      if (debug != nullptr) debug->acceptErrors.fetch_add(1, std::memory_order_relaxed);
      // Out of descriptors or buffers, or a connection aborted while queued: none of these
      // is a reason to stop serving. Pause so a persistent condition does not spin.
      backoff.expires_after(kAcceptBackoff);
      (void)co_await backoff.async_wait(kAsTuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // A free slot, or the slot of a connection that has long done no VPN work.
    if (!slots.admit()) {
      std::error_code ignored;
      socket.close(ignored);  // full: nothing written, nothing counted
      continue;
    }
    if (debug != nullptr) debug->activeConns.fetch_add(1);
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex,
                   handleConn(std::move(socket), token, manager, slots, debug, kConnDeadline,
                              &pool.budget(to), tls),
                   [debug](std::exception_ptr e) { logEscaped(debug, "connection service", e); });
  }
}

void runServer(const ServerOptions& o) {
  // Everything start-up makes is a local of this function, which never returns: the process
  // ends with _exit, so these live as long as the io threads that use them.

  // From here on standard output is written by a thread of its own: a log reader that
  // falls behind costs lines (counted, and reported where they are missing), never a
  // stalled io thread.
  startQueuedStdout(droppedLinesNotice);

  // The diagnostics record.
  debugStats debug;
  debug.enabled = o.debug;
  debug.packets = o.debugPackets;
  debug.started = std::chrono::steady_clock::now();

  // The host setup, unless in mock-echo mode.
  std::shared_ptr<TunDevice> tun;
  if (!o.mockEcho) {
    Result<std::shared_ptr<TunDevice>> dev = setupLinuxVPN(o.tun, o.mtu, o.autoNAT, &debug);
    if (!dev) {
      printErrLine("VPN setup failed: " + dev.error().message());
      endProcess(1);
    }
    tun = std::move(dev).value();
  }
  // Set after the host setup so the programs it starts keep the default disposition. A log
  // reader that goes away must not end the server: its writes then fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Request payloads being read or handled may hold a sixteenth of the machine's memory.
  IoPool pool(ioThreads(), static_cast<size_t>(machineMemory() / 16));
  asio::io_context& io = pool.at(0);

  // The engine: where uploads go, the registry with its sweep, and the TUN reader.
  VPNManagerOptions mo;
  mo.sink = o.mockEcho ? newEchoSink(o.allowPrivate, &debug)
                       : newTunWriter(tun, o.allowPrivate, &debug);
  mo.maxChunk = o.chunkMax;
  mo.maxPackets = o.bufferedPackets;
  mo.pollWait = o.pollWait;
  mo.timeout = o.sessionTimeout;
  mo.debug = &debug;
  mo.maxQueuedBytes = o.bufferedBytes;
  mo.maxSessionsPerAddress = o.maxSessionsPerAddress;
  mo.bulk = o.bulk;
  const std::unique_ptr<vpnManager> manager = vpnManager::newVPNManager(io, std::move(mo));
  std::optional<TunReader> reader;
  if (tun) reader.emplace(tun, *manager, &debug);
  // The reader's own close of the device is not one of its read failures.
  auto closeTun = [&reader] {
    if (reader) reader->stop();
  };

  // The listener, on the first io_context with the accept loop.
  Result<tcp::acceptor> listened = listenTCP(io.get_executor(), o.host, o.port);
  if (!listened) {
    printErrLine(listened.error().message());
    closeTun();
    endProcess(1);
  }
  tcp::acceptor acceptor(std::move(listened).value());

  // The metrics endpoint, when asked for, listens before the banner too: a failure ends
  // the start-up like one of the VPN listener.
  std::optional<tcp::acceptor> metricsAcceptor;
  if (o.metricsPort != 0) {
    Result<tcp::acceptor> m = listenTCP(io.get_executor(), o.metricsHost, o.metricsPort);
    if (!m) {
      printErrLine(m.error().message());
      closeTun();
      endProcess(1);
    }
    metricsAcceptor.emplace(std::move(m).value());
  }

  // SIGINT and SIGTERM are caught from before the banner on: whoever stops the server as
  // soon as it says it listens gets a clean stop, not the signal's default end. The
  // watcher, started below, takes a signal that came before it.
  asio::signal_set signals(io, SIGINT, SIGTERM);

  // The banner.
  for (const std::string& line : bannerLines(o, listenAddress(o.host, o.port))) printLine(line);
  if (metricsAcceptor) {
    printLine("metrics on http://" + listenAddress(o.metricsHost, o.metricsPort) + "/metrics");
    // Its connections are spread over the io threads like the VPN's; the picker runs on the
    // first io_context only, where the metrics listener is.
    auto pick = [&pool, next = size_t{0}]() mutable -> asio::any_io_executor {
      return pool.at(next++ % pool.size()).get_executor();
    };
    auto body = [&debug, version = o.version] {
      return formatMetrics(takeMetricsSnapshot(debug, stdoutDropped()), version);
    };
    asio::co_spawn(io, metricsAcceptLoop(*metricsAcceptor, pick, body, MetricsHttpLimits{}),
                   [&debug](std::exception_ptr e) { logEscaped(&debug, "metrics endpoint", e); });
  }

  // The service manager, if one listens, learns that the server is ready.
  asio::co_spawn(io, serviceStatusLoop(debug, kServiceStatusInterval),
                 [&debug](std::exception_ptr e) { logEscaped(&debug, "status reporter", e); });

  // The statistics reporter.
  if (debug.enabled && o.debugStatsInterval > Duration::zero()) {
    asio::co_spawn(io, statsLoop(debug, o.debugStatsInterval),
                   [&debug](std::exception_ptr e) { logEscaped(&debug, "statistics reporter", e); });
  }

  // The signal watcher: from the banner on SIGINT and SIGTERM stop the server instead of
  // ending it at once.
  asio::co_spawn(io, signalWatcher(signals, acceptor, &debug),
                 [&debug](std::exception_ptr e) { logEscaped(&debug, "signal watcher", e); });

  // The accept loop, then every io thread.
  ConnSlots slots(o.maxConnections, o.evictIdleAfter);
  std::optional<ConnTLS> tls;
  if (o.tls) {
    tls.emplace();
    tls->context = o.tls;
    tls->required = o.tlsRequired;
    debug.tls = &tls->counts;
  }
  // Written by the loop's completion handler before it stops the io_context; read by the
  // main thread once its run has returned.
  std::string acceptFailure;
  std::atomic<bool> acceptFailed(false);
  asio::co_spawn(acceptor.get_executor(),
                 acceptLoop(acceptor, pool, o.token, *manager, slots, &debug,
                            tls ? &*tls : nullptr),
                 [&io, &acceptFailure, &acceptFailed](std::exception_ptr e) {
                   if (e) {
                     acceptFailure = describe(e);
                     acceptFailed.store(true, std::memory_order_release);
                   }
                   io.stop();
                 });

  auto work = asio::make_work_guard(io);
  for (size_t i = 1; i < pool.size(); ++i) {
    asio::io_context* other = &pool.at(i);
    std::thread([other, &debug] {
      auto keep = asio::make_work_guard(*other);
      runIo(*other, &debug);
    }).detach();
  }
  runIo(io, &debug);

  // The accept loop has ended, so the listener is closed; the TUN device follows it.
  closeTun();
  if (acceptFailed.load(std::memory_order_acquire)) {
    printErrLine("accept loop failed: " + acceptFailure);
    endProcess(1);
  }
  endProcess(0);
}

}  // namespace vx::server
