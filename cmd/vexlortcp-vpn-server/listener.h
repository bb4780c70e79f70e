// The server's listener, its io_contexts and the accept loop that hands connections to them.
//
// Threads: one single-threaded io_context per core, each run by one thread, the main thread
// running the first. The listener and its accept loop live on the first. Every accepted
// connection is handed, round robin, to one of the io_contexts and its connection service
// runs there for the whole life of the connection (so a PULL's wait is there too): its
// handlers never hop between threads, which on a multi-threaded io_context with a strand per
// connection cost a thread wake-up or two per request. Work from other threads (a wake-up of
// a waiting PULL) is posted to it.
#pragma once

#include <asio.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/conn.h"
#include "cmd/vexlortcp-vpn-server/conn_slots.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/request_budget.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::server {

class vpnManager;

// Pause after an accept failure that leaves the listener open (out of descriptors or
// buffers, a connection aborted before it was taken), before accepting again.
inline constexpr Duration kAcceptBackoff = std::chrono::milliseconds(100);

// "host:port", the host in brackets when it holds a colon.
std::string listenAddress(std::string_view host, int64_t port);

// Listens on TCP. A wildcard host ("", "0.0.0.0", "::") gets one dual-stack IPv6 socket
// (IPv4 only where IPv6 is unavailable); an address literal listens on that address; any
// other host is resolved and the first result is used. Errors name the address tried:
// "listen tcp 0.0.0.0:53: bind: Address already in use".
Result<asio::ip::tcp::acceptor> listenTCP(const asio::any_io_executor& ex, std::string_view host,
                                          int64_t port);

// The server's io_contexts, one per thread. next() is called by the accept loop only.
// Each io_context has its share of the request budget (requestBytes in all), which only
// its own connections use.
class IoPool {
 public:
  explicit IoPool(unsigned n, size_t requestBytes = size_t{1} << 30) {
    for (unsigned i = 0; i < n; ++i) {
      budget_.push_back(std::make_unique<RequestBudget>(std::max<size_t>(requestBytes / n, 1)));
      ctx_.push_back(std::make_unique<asio::io_context>(1));
    }
  }
  asio::io_context& at(size_t i) { return *ctx_[i]; }
  size_t size() const { return ctx_.size(); }
  // The io_context for the next connection, round robin, with its request budget.
  size_t next() { return next_++ % ctx_.size(); }
  RequestBudget& budget(size_t i) { return *budget_[i]; }

 private:
  // Before the io_contexts, so that it outlives them: connections that their destruction
  // ends give their bytes back.
  std::vector<std::unique_ptr<RequestBudget>> budget_;
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  size_t next_ = 0;
};

// How many io_contexts (and threads) the server runs: one per core the process may run on,
// fewer when the descriptor limit is very low.
unsigned ioThreads();

// Accepts until the listener is closed. Each connection goes to the next io_context of
// `pool`; one that finds no free slot is closed at once. `tls`: TLS on the port, or null.
// `proxy`: PROXY headers on the port, or null.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, IoPool& pool,
                                 const CredentialStore& credentials, vpnManager& manager,
                                 ConnSlots& slots, debugStats* debug, ConnTLS* tls = nullptr,
                                 ConnProxy* proxy = nullptr);

}  // namespace vx::server
