#include "cmd/vexlortcp-vpn-server/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "cmd/vexlortcp-vpn-server/conn.h"
#include "cmd/vexlortcp-vpn-server/conn_slots.h"
#include "cmd/vexlortcp-vpn-server/linux_setup.h"
#include "cmd/vexlortcp-vpn-server/listener.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/metrics.h"
#include "cmd/vexlortcp-vpn-server/metrics_http.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "cmd/vexlortcp-vpn-server/readiness.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "cmd/vexlortcp-vpn-server/tun_reader.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/common/address_plan.h"
#include "internal/common/output.h"

namespace vx::server {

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
  if (o.proxyFrom) {
    std::string from;
    for (const ProxySources::Network& n : o.proxyFrom->networks()) {
      if (!from.empty()) from += ',';
      from += n.prefix.toString() + "/" + std::to_string(n.bits);
    }
    lines.push_back("proxy_protocol=on from=" + from);
  }
  lines.push_back(strprintf("chunk_max=%lld poll_wait=%s buffered_packets=%lld",
                            static_cast<long long>(o.engine.maxChunk),
                            formatDuration(o.engine.pollWait).c_str(),
                            static_cast<long long>(o.engine.maxPackets)));
  return lines;
}

namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Raises the soft limit of open descriptors to the hard limit: every connection costs one.
void raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // best effort: the server runs with what it has
}

// How long the exit waits for a standard output that takes nothing more (a stuck log
// reader) before it ends without the lines still queued.
constexpr auto kExitFlushStall = std::chrono::seconds(2);

// Connection services and the manager's tasks end with the process, not one by one: no
// destructor runs that would race the io threads still running.
[[noreturn]] void endProcess(int status) { vx::endProcess(status, kExitFlushStall); }

// How often a drain looks whether any connection is left.
constexpr auto kDrainCheck = std::chrono::milliseconds(100);

// Waits until no connection (or no session) is left, or `drainFor` has passed, or `cut` is
// set (the timer is cancelled then), printing where it began and how it ended.
asio::awaitable<void> drain(debugStats& d, Duration drainFor, asio::steady_timer& pause,
                            const bool& cut) {
  printLine(strprintf("Draining for up to %s: connections=%lld sessions=%lld",
                      formatDuration(drainFor).c_str(),
                      static_cast<long long>(d.activeConns.load()),
                      static_cast<long long>(d.activeSessions.load())));
  const auto until = std::chrono::steady_clock::now() + drainFor;
  for (;;) {
    const int64_t conns = d.activeConns.load();
    const int64_t sessions = d.activeSessions.load();
    const char* why = nullptr;
    if (conns == 0 || sessions == 0) {
      why = "nothing left to serve";
    } else if (cut) {
      why = "cut short by a second signal";
    } else if (std::chrono::steady_clock::now() >= until) {
      why = "its time is over";
    }
    if (why != nullptr) {
      printLine(strprintf("Drain ended, %s: connections=%lld sessions=%lld", why,
                          static_cast<long long>(conns), static_cast<long long>(sessions)));
      co_return;
    }
    pause.expires_at(std::min(until, std::chrono::steady_clock::now() + kDrainCheck));
    (void)co_await pause.async_wait(kAsTuple);
  }
}

// The stop's first steps, on the first signal: the health check turns to 503, the line,
// the service manager told, the listener closed (which ends the accept loop). Then, with a
// drain, the connections already served go on until none is left, or the drain's time is
// over, or a second signal comes; `stopNow` ends the run. Without one the accept loop's end
// stops the server, and later signals are swallowed instead of ending the process by their
// default action.
asio::awaitable<void> signalWatcher(asio::signal_set& signals, tcp::acceptor& acceptor,
                                    debugStats* debug, std::atomic<bool>* stopping,
                                    Duration drainFor, std::function<void()> stopNow) {
  auto [ec, sig] = co_await signals.async_wait(kAsTuple);
  (void)sig;
  if (ec) co_return;
  // First, so that a load balancer's health check sees the stop as soon as it begins.
  stopping->store(true, std::memory_order_release);
  printLine("Stopping VexlorTCP VPN server...");
  notifyStopping(debug);
  // Closing the listener fails the pending accept and so ends the loop; done in a handler
  // of its own on the listener's executor.
  asio::post(acceptor.get_executor(), [&acceptor] {
    std::error_code ignored;
    acceptor.close(ignored);
  });
  if (drainFor > Duration::zero()) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto cut = std::make_shared<bool>(false);
    auto pause = std::make_shared<asio::steady_timer>(ex);
    // A second signal cuts the drain short.
    asio::co_spawn(
        ex,
        [&signals, pause, cut]() -> asio::awaitable<void> {
          auto [ec2, sig2] = co_await signals.async_wait(kAsTuple);
          (void)sig2;
          if (ec2) co_return;
          *cut = true;
          pause->cancel();
        },
        asio::detached);
    co_await drain(*debug, drainFor, *pause, *cut);
    stopNow();
    co_return;
  }
  for (;;) {
    auto [ec2, sig2] = co_await signals.async_wait(kAsTuple);
    (void)sig2;
    if (ec2) co_return;
  }
}

// Re-reads the tokens file at every SIGHUP. A file that does not pass its checks leaves the
// credentials in use as they are, and says so whatever the log level: the operator asked.
asio::awaitable<void> reloadWatcher(asio::signal_set& hangups, CredentialStore& credentials,
                                    debugStats* debug) {
  for (;;) {
    auto [ec, sig] = co_await hangups.async_wait(kAsTuple);
    (void)sig;
    if (ec) co_return;
    const CredentialStore::Reload r = credentials.reload();
    if (!r.error.empty()) {
      printLine("[WARN] credentials not re-read: " + r.error + "; the " +
                std::to_string(r.named) + " in use stay");
      continue;
    }
    if (!infoOn(debug)) continue;
    infof(debug, "%s", credentials.reloadLine(r).c_str());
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

// One start of the server: what start-up makes, each part made by the step that needs it.
// runServer calls the steps in the order they are declared here. Never destroyed: the
// process ends with _exit while the io threads still use these parts.
class ServerRun {
 public:
  explicit ServerRun(ServerOptions o) : o_(std::move(o)) {}

  void makeDiagnostics();
  void setUpHost();
  void startEngine();
  void listen();
  void printBanner();
  void prepareConnections();
  void startTasks();
  void serve();
  [[noreturn]] void stop();

 private:
  asio::io_context& first() { return pool_->at(0); }
  void closeTun();
  tcp::acceptor listenOrEnd(const std::string& host, int64_t port);
  template <class Task>
  void spawnLogged(Task task, const char* name);

  const ServerOptions o_;
  debugStats debug_;
  std::shared_ptr<TunDevice> tun_;  // none in mock-echo mode
  std::optional<IoPool> pool_;
  std::unique_ptr<vpnManager> manager_;
  std::vector<std::unique_ptr<TunReader>> readers_;  // one per queue of the TUN device
  std::optional<tcp::acceptor> acceptor_;
  std::optional<tcp::acceptor> metricsAcceptor_;
  std::optional<asio::signal_set> signals_;
  std::optional<asio::signal_set> hangups_;  // with --tokens-file: SIGHUP re-reads it
  std::optional<OperatorLog> oplog_;         // with --log-level info
  // Set by the signal watcher when the stop begins; the metrics endpoint's /healthz reads it.
  std::atomic<bool> stopping_{false};
  std::optional<ConnSlots> slots_;
  std::optional<ConnTLS> tls_;
  std::optional<ConnProxy> proxy_;
  // Set when the signal watcher's drain, not the end of the accept loop, ends the run.
  bool drainStops_ = false;
  // Written by the accept loop's completion handler before it stops the first io_context;
  // read by the main thread once that io_context's run has returned.
  std::string acceptFailure_;
  std::atomic<bool> acceptFailed_{false};
};

// The diagnostics record.
void ServerRun::makeDiagnostics() {
  debug_.enabled = o_.debug;
  debug_.packets = o_.debugPackets;
  debug_.started = std::chrono::steady_clock::now();
  if (o_.infoLog) {
    oplog_.emplace();
    debug_.oplog = &*oplog_;
  }
}

// The host setup (the TUN device, its addresses, forwarding and NAT), unless in mock-echo
// mode. A failure ends the process with status 1.
void ServerRun::setUpHost() {
  if (!o_.mockEcho) {
    HostSetupEnv env;
    const TunRequest request{.offload = o_.tunOffload,
                             .queues = o_.tunQueues > 0 ? static_cast<int>(o_.tunQueues)
                                                        : static_cast<int>(ioThreads())};
    env.openTun = [request](const std::string& name) -> Result<std::shared_ptr<TunDevice>> {
      Result<OpenedTun> t = openTunDevice(name, request);
      if (!t) return t.error().cause();  // the system's reason alone
      return newFdTunDevice(std::move(t).value(), name);
    };
    Result<std::shared_ptr<TunDevice>> dev =
        setupLinuxVPN(o_.tun, o_.mtu, o_.autoNAT, &debug_, env);
    if (!dev) {
      printErrLine("VPN setup failed: " + dev.error().message());
      endProcess(1);
    }
    tun_ = std::move(dev).value();
    logf(&debug_, "TUN %s: %s queues=%zu", o_.tun.c_str(), tun_->features().describe().c_str(),
         tun_->otherQueues().size() + 1);
  }
  // Set after the host setup so the programs it starts keep the default disposition. A log
  // reader that goes away must not end the server: its writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

// The io_contexts and the engine: where uploads go, the registry with its sweep, and the
// TUN reader.
void ServerRun::startEngine() {
  // Request payloads being read or handled may hold a sixteenth of the machine's memory.
  pool_.emplace(ioThreads(), static_cast<size_t>(machineMemory() / 16));
  VPNManagerOptions mo = o_.engine;
  mo.sink = o_.mockEcho ? newEchoSink(o_.allowPrivate, &debug_)
                        : newTunWriter(tun_, o_.allowPrivate, &debug_);
  mo.debug = &debug_;
  manager_ = vpnManager::newVPNManager(first(), std::move(mo));
  if (tun_) {
    readers_.push_back(std::make_unique<TunReader>(tun_, *manager_, &debug_));
    for (const auto& q : tun_->otherQueues()) {
      readers_.push_back(std::make_unique<TunReader>(q, *manager_, &debug_));
    }
  }
}

// The VPN listener and, when asked for, the metrics endpoint's, both on the first
// io_context and both before the banner: a failure ends the process with status 1. From
// here on SIGINT and SIGTERM are caught: whoever stops the server as soon as it says it
// listens gets a clean stop, not the signal's default end.
void ServerRun::listen() {
  acceptor_.emplace(listenOrEnd(o_.host, o_.port));
  if (o_.metricsPort != 0) metricsAcceptor_.emplace(listenOrEnd(o_.metricsHost, o_.metricsPort));
  signals_.emplace(first(), SIGINT, SIGTERM);
  if (o_.credentials->hasFile()) hangups_.emplace(first(), SIGHUP);
}

void ServerRun::printBanner() {
  for (const std::string& line : bannerLines(o_, listenAddress(o_.host, o_.port))) {
    printLine(line);
  }
  if (metricsAcceptor_) {
    printLine("metrics on http://" + listenAddress(o_.metricsHost, o_.metricsPort) + "/metrics");
  }
  if (infoOn(&debug_) && o_.credentials->hasFile()) {
    infof(&debug_, "credentials: %zu named from %s%s, re-read on SIGHUP",
          o_.credentials->namedClients().size(), o_.credentials->file().c_str(),
          o_.token.empty() ? "" : " and the unnamed one");
  }
}

// What the connection services share: their slots and TLS on the port.
void ServerRun::prepareConnections() {
  SlotPolicy policy = o_.slots;
  policy.debug = &debug_;
  slots_.emplace(o_.maxConnections, policy);
  if (o_.tls) {
    tls_.emplace();
    tls_->context = o_.tls;
    tls_->required = o_.tlsRequired;
    debug_.tls = &tls_->counts;
  }
  if (o_.proxyFrom) {
    proxy_.emplace();
    proxy_->from = *o_.proxyFrom;
    debug_.proxy = &proxy_->counts;
  }
}

// The tasks beside the accept loop, on the first io_context: the metrics endpoint, the
// service status reporter, the statistics reporter and the signal watcher (which takes a
// signal that came before it).
void ServerRun::startTasks() {
  if (metricsAcceptor_) {
    // Its connections are spread over the io threads like the VPN's; the picker runs on the
    // first io_context only, where the metrics listener is.
    auto pick = [pool = &*pool_, next = size_t{0}]() mutable -> asio::any_io_executor {
      return pool->at(next++ % pool->size()).get_executor();
    };
    auto body = [debug = &debug_, version = o_.version, creds = o_.credentials] {
      return formatMetrics(takeMetricsSnapshot(*debug, stdoutDropped()), version) +
             formatClientMetrics(takeClientSamples(*creds));
    };
    auto sessions = [manager = manager_.get()] { return manager->listSessions(); };
    spawnLogged(metricsAcceptLoop(*metricsAcceptor_, pick,
                                  metricsRoutes({body, &stopping_, sessions}),
                                  MetricsHttpLimits{}, &debug_),
                "metrics endpoint");
  }
  spawnLogged(serviceStatusLoop(debug_, kServiceStatusInterval), "status reporter");
  if (debug_.enabled && o_.debugStatsInterval > Duration::zero()) {
    spawnLogged(statsLoop(debug_, o_.debugStatsInterval), "statistics reporter");
  }
  drainStops_ = o_.drainFor > Duration::zero();
  spawnLogged(signalWatcher(*signals_, *acceptor_, &debug_, &stopping_, o_.drainFor,
                            [this] { first().stop(); }),
              "signal watcher");
  if (hangups_) spawnLogged(reloadWatcher(*hangups_, *o_.credentials, &debug_), "tokens file reader");
}

// The accept loop, then every io thread; returns on the main thread once the accept loop
// has ended (the listener closed by the signal watcher, or a failure of the loop itself).
void ServerRun::serve() {
  asio::io_context& io = first();
  asio::co_spawn(acceptor_->get_executor(),
                 acceptLoop(*acceptor_, *pool_, *o_.credentials, *manager_, *slots_, &debug_,
                            tls_ ? &*tls_ : nullptr, proxy_ ? &*proxy_ : nullptr),
                 [this, &io](std::exception_ptr e) {
                   if (e) {
                     acceptFailure_ = describeException(e);
                     acceptFailed_.store(true, std::memory_order_release);
                   }
                   // A stop with a drain: the connections go on, and the drain ends the run.
                   if (!e && drainStops_ && stopping_.load(std::memory_order_acquire)) return;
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
void ServerRun::stop() {
  closeTun();
  if (acceptFailed_.load(std::memory_order_acquire)) {
    printErrLine("accept loop failed: " + acceptFailure_);
    endProcess(1);
  }
  endProcess(0);
}

// The TUN reader's stop closes the device; its own close is not one of its read failures.
void ServerRun::closeTun() {
  // The other queues first: the first queue's close closes them too, and a reader must find
  // its own stop behind its read's failure.
  for (auto r = readers_.rbegin(); r != readers_.rend(); ++r) (*r)->stop();
}

tcp::acceptor ServerRun::listenOrEnd(const std::string& host, int64_t port) {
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
void ServerRun::spawnLogged(Task task, const char* name) {
  asio::co_spawn(first(), std::move(task), [debug = &debug_, name](std::exception_ptr e) {
    logEscaped(debug, name, e);
  });
}

}  // namespace

void runServer(const ServerOptions& o) {
  raiseOpenFileLimit();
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
