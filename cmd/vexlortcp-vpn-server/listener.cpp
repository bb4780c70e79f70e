#include "cmd/vexlortcp-vpn-server/listener.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "internal/common/ipaddr.h"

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

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, IoPool& pool,
                                 const CredentialStore& credentials, vpnManager& manager,
                                 ConnSlots& slots, debugStats* debug, ConnTLS* tls,
                                 ConnProxy* proxy) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    const size_t to = pool.next();
    auto [ec, socket] = co_await acceptor.async_accept(pool.at(to).get_executor(), kAsTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed by the signal watcher
      if (debug != nullptr) debug->acceptErrors.fetch_add(1, std::memory_order_relaxed);
      limitHit(debug, "accept", "accepting a connection failed: %s", ec.message().c_str());
      // Out of descriptors or buffers, or a connection aborted while queued: none of these
      // is a reason to stop serving. Pause so a persistent condition does not spin.
      backoff.expires_after(kAcceptBackoff);
      (void)co_await backoff.async_wait(kAsTuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // A free slot, or the slot of a connection that has done no VPN work.
    std::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (!slots.admit(ConnSlots::Clock::now(), peerError ? IPAddr() : peerAddress(peer))) {
      if (infoOn(debug)) {
        limitHit(debug, "max-connections",
                 "every connection slot is taken; a new connection from %s was closed",
                 peerError ? "an unknown peer" : peerText(peer).c_str());
      }
      std::error_code ignored;
      socket.close(ignored);  // full: nothing written, nothing counted
      continue;
    }
    if (debug != nullptr) debug->activeConns.fetch_add(1);
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex,
                   handleConn(std::move(socket), credentials, manager, slots, debug, kConnDeadline,
                              &pool.budget(to), tls, proxy),
                   [debug](std::exception_ptr e) { logEscaped(debug, "connection service", e); });
  }
}

}  // namespace vx::server
