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
                            static_cast<long long>(o.engine.maxChunk),
                            formatDuration(o.engine.pollWait).c_str(),
                            static_cast<long long>(o.engine.maxPackets)));
  return lines;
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

namespace {

// One start of the server: what start-up makes, each part made by the step that needs it,
// in the order runServer calls them. Never destroyed: the process ends with _exit while
// the io threads still use these parts.
class ServerRun {
 public:
  explicit ServerRun(ServerOptions o) : o_(std::move(o)) {}

  // The diagnostics record.
  void makeDiagnostics() {
    debug_.enabled = o_.debug;
    debug_.packets = o_.debugPackets;
    debug_.started = std::chrono::steady_clock::now();
  }

  // The host setup (the TUN device, its addresses, forwarding and NAT), unless in
  // mock-echo mode. A failure ends the process with status 1.
  void setUpHost() {
    if (!o_.mockEcho) {
      Result<std::shared_ptr<TunDevice>> dev = setupLinuxVPN(o_.tun, o_.mtu, o_.autoNAT, &debug_);
      if (!dev) {
        printErrLine("VPN setup failed: " + dev.error().message());
        endProcess(1);
      }
      tun_ = std::move(dev).value();
    }
    // Set after the host setup so the programs it starts keep the default disposition. A
    // log reader that goes away must not end the server: its writes then fail with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // The io_contexts and the engine: where uploads go, the registry with its sweep, and the
  // TUN reader.
  void startEngine() {
    // Request payloads being read or handled may hold a sixteenth of the machine's memory.
    pool_.emplace(ioThreads(), static_cast<size_t>(machineMemory() / 16));
    VPNManagerOptions mo = o_.engine;
    mo.sink = o_.mockEcho ? newEchoSink(o_.allowPrivate, &debug_)
                          : newTunWriter(tun_, o_.allowPrivate, &debug_);
    mo.debug = &debug_;
    manager_ = vpnManager::newVPNManager(first(), std::move(mo));
    if (tun_) reader_.emplace(tun_, *manager_, &debug_);
  }

  // The VPN listener and, when asked for, the metrics endpoint's, both on the first
  // io_context and both before the banner: a failure ends the process with status 1. From
  // here on SIGINT and SIGTERM are caught: whoever stops the server as soon as it says it
  // listens gets a clean stop, not the signal's default end.
  void listen() {
    acceptor_.emplace(listenOrEnd(o_.host, o_.port));
    if (o_.metricsPort != 0) metricsAcceptor_.emplace(listenOrEnd(o_.metricsHost, o_.metricsPort));
    signals_.emplace(first(), SIGINT, SIGTERM);
  }

  void printBanner() {
    for (const std::string& line : bannerLines(o_, listenAddress(o_.host, o_.port))) {
      printLine(line);
    }
    if (metricsAcceptor_) {
      printLine("metrics on http://" + listenAddress(o_.metricsHost, o_.metricsPort) + "/metrics");
    }
  }

  // What the connection services share: their slots and TLS on the port.
  void prepareConnections() {
    slots_.emplace(o_.maxConnections, o_.evictIdleAfter);
    if (o_.tls) {
      tls_.emplace();
      tls_->context = o_.tls;
      tls_->required = o_.tlsRequired;
      debug_.tls = &tls_->counts;
    }
  }

  // The tasks beside the accept loop, on the first io_context: the metrics endpoint, the
  // service status reporter, the statistics reporter and the signal watcher (which takes a
  // signal that came before it).
  void startTasks() {
    if (metricsAcceptor_) {
      // Its connections are spread over the io threads like the VPN's; the picker runs on
      // the first io_context only, where the metrics listener is.
      auto pick = [pool = &*pool_, next = size_t{0}]() mutable -> asio::any_io_executor {
        return pool->at(next++ % pool->size()).get_executor();
      };
      auto body = [debug = &debug_, version = o_.version] {
        return formatMetrics(takeMetricsSnapshot(*debug, stdoutDropped()), version);
      };
      spawnLogged(
          metricsAcceptLoop(*metricsAcceptor_, pick, body, MetricsHttpLimits{}, &debug_),
          "metrics endpoint");
    }
    spawnLogged(serviceStatusLoop(debug_, kServiceStatusInterval), "status reporter");
    if (debug_.enabled && o_.debugStatsInterval > Duration::zero()) {
      spawnLogged(statsLoop(debug_, o_.debugStatsInterval), "statistics reporter");
    }
    spawnLogged(signalWatcher(*signals_, *acceptor_, &debug_), "signal watcher");
  }

  // The accept loop, then every io thread; returns on the main thread once the accept loop
  // has ended (the listener closed by the signal watcher, or a failure of the loop itself).
  void serve() {
    asio::io_context& io = first();
    asio::co_spawn(acceptor_->get_executor(),
                   acceptLoop(*acceptor_, *pool_, o_.token, *manager_, *slots_, &debug_,
                              tls_ ? &*tls_ : nullptr),
                   [this, &io](std::exception_ptr e) {
                     if (e) {
                       acceptFailure_ = describeException(e);
                       acceptFailed_.store(true, std::memory_order_release);
                     }
                     io.stop();
                   });
    auto work = asio::make_work_guard(io);
    for (size_t i = 1; i < pool_->size(); ++i) {
      asio::io_context* other = &pool_->at(i);
      std::thread([other, debug = &debug_] {
        auto keep = asio::make_work_guard(*other);
        runIo(*other, debug);
      }).detach();
    }
    runIo(io, &debug_);
  }

  // The listener is closed by now; the TUN device follows it, and the process ends.
  [[noreturn]] void stop() {
    closeTun();
    if (acceptFailed_.load(std::memory_order_acquire)) {
      printErrLine("accept loop failed: " + acceptFailure_);
      endProcess(1);
    }
    endProcess(0);
  }

 private:
  asio::io_context& first() { return pool_->at(0); }

  // The TUN reader's stop closes the device; its own close is not one of its read failures.
  void closeTun() {
    if (reader_) reader_->stop();
  }

  tcp::acceptor listenOrEnd(const std::string& host, int64_t port) {
    Result<tcp::acceptor> listened = listenTCP(first().get_executor(), host, port);
    if (!listened) {
      printErrLine(listened.error().message());
      closeTun();
      endProcess(1);
    }
    return std::move(listened).value();
  }

  // Starts a task on the first io_context; an exception that escapes it is logged.
  template <class Task>
  void spawnLogged(Task task, const char* name) {
    asio::co_spawn(first(), std::move(task), [debug = &debug_, name](std::exception_ptr e) {
      logEscaped(debug, name, e);
    });
  }

  const ServerOptions o_;
  debugStats debug_;
  std::shared_ptr<TunDevice> tun_;  // none in mock-echo mode
  std::optional<IoPool> pool_;
  std::unique_ptr<vpnManager> manager_;
  std::optional<TunReader> reader_;  // when there is a TUN device
  std::optional<tcp::acceptor> acceptor_;
  std::optional<tcp::acceptor> metricsAcceptor_;
  std::optional<asio::signal_set> signals_;
  std::optional<ConnSlots> slots_;
  std::optional<ConnTLS> tls_;
  // Written by the accept loop's completion handler before it stops the first io_context;
  // read by the main thread once that io_context's run has returned.
  std::string acceptFailure_;
  std::atomic<bool> acceptFailed_{false};
};

}  // namespace

void runServer(const ServerOptions& o) {
  // From here on standard output is written by a thread of its own: a log reader that
  // falls behind costs lines (counted, and reported where they are missing), never a
  // stalled io thread.
  startQueuedStdout(droppedLinesNotice);
  // A local of this function, which never returns: it lives as long as the io threads.
  ServerRun run(o);
  run.makeDiagnostics();
  run.setUpHost();
  run.startEngine();
  run.listen();
  run.printBanner();
  run.prepareConnections();
  run.startTasks();
  run.serve();
  run.stop();
}

}  // namespace vx::server
