// A fault-injecting TCP proxy for tests: it listens on a local port, forwards every
// connection to the VPN server, and from a seeded random schedule hurts the traffic in
// the ways a bad network path does.
//
//   fault_proxy --target-port N [--target-host H] [--listen-host H] [--listen-port N]
//               [--seed N] [--reset-before-request P] [--reset-after-request P]
//               [--reset-mid-reply P] [--stall-reply P] [--stall-for D] [--wrong-id P]
//               [--refuse P] [--refuse-for D] [--tls] [--verbose]
//
// The proxy follows the framing, one request and its reply at a time, as a lane uses a
// connection. For every request frame it draws once and, with the given probabilities:
//   reset-before-request  resets the client connection before the request is forwarded;
//   reset-after-request   forwards the request, then resets before the reply comes back;
//   reset-mid-reply       forwards part of the reply frame, then resets;
//   stall-reply           holds the reply for --stall-for (longer than the client's
//                         transaction deadline), then forwards it if anyone still listens;
//   wrong-id              forwards the reply under another request ID.
// With --tls the traffic is TLS and the frames are out of sight, so the proxy follows TLS
// records instead: every application-data record from the client counts as a request and
// draws as above; a fault on the reply acts on the next record from the server (cut in the
// middle of that record, held, or, for wrong-id, one byte of it changed). Records from the
// server otherwise flow as they come, not in lock step with the client's.
// For every accepted connection it draws once more: with probability --refuse it resets
// that connection and stops listening for --refuse-for, so new connections are refused.
// Probabilities are decimal fractions (0.01 is one in a hundred); D is duration text.
//
// With --listen-port 0 (the default) it picks a free port below the system's ephemeral
// range, so that no outgoing connection can take the port while it is not listening.
// It prints "fault_proxy listening on HOST:PORT" once it listens, and on SIGINT or SIGTERM
// the line "FAULTS connections=N requests=N reset_before_request=N reset_after_request=N
// reset_mid_reply=N stall_reply=N wrong_id=N refusals=N", then exits 0. Exit status 2 for bad flags,
// 1 when it cannot listen.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/common/duration.h"
#include "internal/common/flags.h"
#include "internal/common/output.h"

namespace vx::testing {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t kRequestHeader = 14;
constexpr size_t kResponseHeader = 10;
constexpr uint32_t kMaxPayload = 2097152;

struct Settings {
  tcp::endpoint target;
  double resetBefore = 0, resetAfter = 0, resetMid = 0, stall = 0, wrongID = 0, refuse = 0;
  std::chrono::nanoseconds stallFor{}, refuseFor{};
  bool tls = false;
  bool verbose = false;
};

struct Counters {
  uint64_t connections = 0, requests = 0;
  uint64_t resetBefore = 0, resetAfter = 0, resetMid = 0, stall = 0, wrongID = 0, refusals = 0;
};

void reportEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    printErrLine(std::string("fault_proxy: unexpected exception: ") + ex.what());
  } catch (...) {
    printErrLine("fault_proxy: unexpected exception");
  }
}

enum class Fault { None, ResetBefore, ResetAfter, ResetMid, Stall, WrongID };

class Proxy {
 public:
  Proxy(asio::io_context& io, Settings s, uint64_t seed)
      : io_(io), s_(std::move(s)), rng_(seed), acceptor_(io) {}

  Counters& counters() { return c_; }
  uint16_t port() const { return listenAt_.port(); }
  const tcp::endpoint& listenEndpoint() const { return listenAt_; }

  std::error_code listen(const tcp::endpoint& at) {
    std::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::error_code ignored;
      acceptor_.close(ignored);
      return ec;
    }
    listenAt_ = acceptor_.local_endpoint(ec);
    return ec;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;  // a connection aborted in the queue, out of descriptors: try again
      }
      ++c_.connections;
      if (draw() < s_.refuse) {
        ++c_.refusals;
        note("refuse");
        reset(sock);
        co_await refuseForAWhile();
        continue;
      }
      asio::co_spawn(io_, serve(std::move(sock)), reportEscaped);
    }
  }

 private:
  double draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  void note(const char* what) {
    if (s_.verbose) printLine(std::string("fault ") + what);
  }

  // A close that the peer sees as a reset, not as an orderly end.
  static void reset(tcp::socket& sock) {
    std::error_code ignored;
    if (!sock.is_open()) return;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
  }

  // Closes the listener, so connection attempts are refused by the kernel, and opens it
  // again on the same address afterwards.
  asio::awaitable<void> refuseForAWhile() {
    std::error_code ignored;
    acceptor_.close(ignored);
    asio::steady_timer t(io_);
    t.expires_after(s_.refuseFor);
    co_await t.async_wait(kAsTuple);
    for (int attempt = 0;; ++attempt) {
      if (!listen(listenAt_)) co_return;
      if (attempt >= 500) {
        printErrLine("fault_proxy: cannot listen again on port " + std::to_string(port()));
        std::_Exit(1);
      }
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kAsTuple);
    }
  }

  Fault pick() {
    double u = draw();
    for (auto [p, f] : {std::pair{s_.resetBefore, Fault::ResetBefore},
                        std::pair{s_.resetAfter, Fault::ResetAfter},
                        std::pair{s_.resetMid, Fault::ResetMid}, std::pair{s_.stall, Fault::Stall},
                        std::pair{s_.wrongID, Fault::WrongID}}) {
      if (u < p) return f;
      u -= p;
    }
    return Fault::None;
  }

  static uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }

  // One whole frame (header and payload) from `from`; empty on end of stream, a failure, a
  // wrong magic or an impossible length: the proxy only carries well-formed traffic.
  static asio::awaitable<std::vector<uint8_t>> readFrame(tcp::socket& from, size_t header,
                                                         uint8_t m0, uint8_t m1,
                                                         size_t lengthAt) {
    std::vector<uint8_t> f(header);
    auto [ec, n] = co_await asio::async_read(from, asio::buffer(f), kAsTuple);
    if (ec || n != header || f[0] != m0 || f[1] != m1) co_return std::vector<uint8_t>{};
    const uint32_t len = be32(&f[lengthAt]);
    if (len > kMaxPayload) co_return std::vector<uint8_t>{};
    f.resize(header + len);
    if (len > 0) {
      auto [ec2, n2] = co_await asio::async_read(from, asio::buffer(f.data() + header, len), kAsTuple);
      if (ec2 || n2 != len) co_return std::vector<uint8_t>{};
    }
    co_return f;
  }

  static asio::awaitable<bool> writeAll(tcp::socket& to, const uint8_t* p, size_t n) {
    auto [ec, k] = co_await asio::async_write(to, asio::buffer(p, n), kAsTuple);
    co_return !ec && k == n;
  }

  asio::awaitable<void> serve(tcp::socket client) {
    tcp::socket up(io_);
    {
      asio::steady_timer limit(io_);
      limit.expires_after(std::chrono::seconds(5));
      limit.async_wait([&up](const std::error_code& ec) {
        if (ec) return;
        std::error_code ignored;
        up.close(ignored);
      });
      auto [ec] = co_await up.async_connect(s_.target, kAsTuple);
      limit.cancel();
      if (ec || !up.is_open()) {
        reset(client);
        co_return;
      }
    }
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    up.set_option(tcp::no_delay(true), ignored);
    if (s_.tls) {
      auto pair = std::make_shared<RecordPair>(std::move(client), std::move(up));
      asio::co_spawn(io_, serverRecords(pair), reportEscaped);
      co_await clientRecords(pair);
      co_return;
    }

    for (;;) {
      std::vector<uint8_t> req = co_await readFrame(client, kRequestHeader, 0x55, 0x50, 10);
      if (req.empty()) break;
      ++c_.requests;
      const Fault f = pick();
      if (f == Fault::ResetBefore) {
        ++c_.resetBefore;
        note("reset-before-request");
        breakBoth(client, up);
        co_return;
      }
      if (!co_await writeAll(up, req.data(), req.size())) break;
      if (f == Fault::ResetAfter) {
        ++c_.resetAfter;
        note("reset-after-request");
        breakBoth(client, up);
        co_return;
      }
      std::vector<uint8_t> resp = co_await readFrame(up, kResponseHeader, 0x4F, 0x4B, 6);
      if (resp.empty()) break;
      if (f == Fault::ResetMid) {
        ++c_.resetMid;
        note("reset-mid-reply");
        const size_t cut =
            1 + std::uniform_int_distribution<size_t>(0, resp.size() - 2)(rng_);
        (void)co_await writeAll(client, resp.data(), cut);
        // Let the part reach the client before the reset overtakes it.
        asio::steady_timer t(io_);
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(kAsTuple);
        breakBoth(client, up);
        co_return;
      }
      if (f == Fault::Stall) {
        ++c_.stall;
        note("stall-reply");
        asio::steady_timer t(io_);
        t.expires_after(s_.stallFor);
        co_await t.async_wait(kAsTuple);
        // The client has given up on this connection by now; whatever it does next shows
        // on the next read.
      }
      if (f == Fault::WrongID) {
        ++c_.wrongID;
        note("wrong-id");
        resp[5] ^= 0x01;  // the low byte of the request ID
      }
      if (!co_await writeAll(client, resp.data(), resp.size())) break;
    }
    client.close(ignored);
    up.close(ignored);
  }

  // Both sockets of a proxied TLS connection and the fault waiting for the next record from
  // the server. Its two pumps run on the one proxy thread.
  struct RecordPair {
    RecordPair(tcp::socket c, tcp::socket u) : client(std::move(c)), up(std::move(u)) {}
    tcp::socket client;
    tcp::socket up;
    Fault replyFault = Fault::None;
  };

  // One TLS record: the 5-byte header (type, version, length) and its body; empty on end
  // of stream, a failure, or a header that is not a TLS record's.
  static asio::awaitable<std::vector<uint8_t>> readRecord(tcp::socket& from) {
    std::vector<uint8_t> r(5);
    auto [ec, n] = co_await asio::async_read(from, asio::buffer(r), kAsTuple);
    if (ec || n != 5 || r[0] < 20 || r[0] > 24 || r[1] != 3) co_return std::vector<uint8_t>{};
    const size_t len = (size_t(r[3]) << 8) | r[4];
    if (len == 0 || len > 16384 + 256) co_return std::vector<uint8_t>{};
    r.resize(5 + len);
    auto [ec2, n2] = co_await asio::async_read(from, asio::buffer(r.data() + 5, len), kAsTuple);
    if (ec2 || n2 != len) co_return std::vector<uint8_t>{};
    co_return r;
  }

  asio::awaitable<void> clientRecords(std::shared_ptr<RecordPair> p) {
    constexpr uint8_t kApplicationData = 23;
    for (;;) {
      std::vector<uint8_t> rec = co_await readRecord(p->client);
      if (rec.empty()) break;
      const Fault f = rec[0] == kApplicationData ? pick() : Fault::None;
      if (rec[0] == kApplicationData) ++c_.requests;
      if (f == Fault::ResetBefore) {
        ++c_.resetBefore;
        note("reset-before-request");
        break;
      }
      if (!co_await writeAll(p->up, rec.data(), rec.size())) break;
      if (f == Fault::ResetAfter) {
        ++c_.resetAfter;
        note("reset-after-request");
        break;
      }
      if (f != Fault::None) p->replyFault = f;
    }
    breakBoth(p->client, p->up);
  }

  asio::awaitable<void> serverRecords(std::shared_ptr<RecordPair> p) {
    for (;;) {
      std::vector<uint8_t> rec = co_await readRecord(p->up);
      if (rec.empty()) break;
      const Fault f = p->replyFault;
      p->replyFault = Fault::None;
      if (f == Fault::ResetMid) {
        ++c_.resetMid;
        note("reset-mid-reply");
        const size_t cut = 1 + std::uniform_int_distribution<size_t>(0, rec.size() - 2)(rng_);
        (void)co_await writeAll(p->client, rec.data(), cut);
        asio::steady_timer t(io_);
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(kAsTuple);
        break;
      }
      if (f == Fault::Stall) {
        ++c_.stall;
        note("stall-reply");
        asio::steady_timer t(io_);
        t.expires_after(s_.stallFor);
        co_await t.async_wait(kAsTuple);
      }
      if (f == Fault::WrongID) {
        ++c_.wrongID;
        note("wrong-id");
        rec.back() ^= 0x01;  // the record's authentication tag no longer fits
      }
      if (!co_await writeAll(p->client, rec.data(), rec.size())) break;
    }
    breakBoth(p->client, p->up);
  }

  static void breakBoth(tcp::socket& client, tcp::socket& up) {
    reset(client);
    reset(up);
  }

  asio::io_context& io_;
  Settings s_;
  std::mt19937_64 rng_;
  tcp::acceptor acceptor_;
  tcp::endpoint listenAt_;
  Counters c_;
};

// A probability written as a decimal fraction in [0, 1].
bool parseRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// The lowest port of the ephemeral range; 0 when it cannot be read.
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (!(f >> lo >> hi)) return 0;
  return lo;
}

}  // namespace
}  // namespace vx::testing

int main(int argc, char** argv) {
  using namespace vx::testing;
  vx::FlagSet fs("fault_proxy");
  std::string* listenHost = fs.addString("listen-host", "127.0.0.1", "address to listen on");
  int64_t* listenPort = fs.addInt("listen-port", 0, "port to listen on; 0 picks a free one");
  std::string* targetHost = fs.addString("target-host", "127.0.0.1", "server address");
  int64_t* targetPort = fs.addInt("target-port", 0, "server port");
  int64_t* seed = fs.addInt("seed", 1, "seed of the fault schedule");
  std::string* rb = fs.addString("reset-before-request", "0", "probability per request");
  std::string* ra = fs.addString("reset-after-request", "0", "probability per request");
  std::string* rm = fs.addString("reset-mid-reply", "0", "probability per request");
  std::string* st = fs.addString("stall-reply", "0", "probability per request");
  std::string* wi = fs.addString("wrong-id", "0", "probability per request");
  vx::Duration* stallFor = fs.addDuration("stall-for", std::chrono::seconds(1), "how long a stalled reply is held");
  std::string* rf = fs.addString("refuse", "0", "probability per accepted connection");
  vx::Duration* refuseFor = fs.addDuration("refuse-for", std::chrono::milliseconds(200), "how long connections are refused");
  bool* tls = fs.addBool("tls", false, "follow TLS records instead of frames");
  bool* verbose = fs.addBool("verbose", false, "print a line for every fault");
  fs.parseOrExit(argc, argv);

  Settings s;
  const struct {
    const char* name;
    std::string* text;
    double* out;
  } rates[] = {{"reset-before-request", rb, &s.resetBefore}, {"reset-after-request", ra, &s.resetAfter},
               {"reset-mid-reply", rm, &s.resetMid},        {"stall-reply", st, &s.stall},
               {"wrong-id", wi, &s.wrongID},                {"refuse", rf, &s.refuse}};
  for (const auto& r : rates) {
    if (!parseRate(*r.text, r.out)) {
      vx::printErrLine(std::string("fault_proxy: --") + r.name + " must be a fraction from 0 to 1");
      return 2;
    }
  }
  if (s.resetBefore + s.resetAfter + s.resetMid + s.stall + s.wrongID > 1.0) {
    vx::printErrLine("fault_proxy: the per-request probabilities add up to more than 1");
    return 2;
  }
  if (*targetPort < 1 || *targetPort > 65535 || *listenPort < 0 || *listenPort > 65535) {
    vx::printErrLine("fault_proxy: ports must be 1-65535 (listen port 0: pick one)");
    return 2;
  }
  std::error_code ec;
  const asio::ip::address target = asio::ip::make_address(*targetHost, ec);
  const asio::ip::address listenAddr = ec ? asio::ip::address() : asio::ip::make_address(*listenHost, ec);
  if (ec) {
    vx::printErrLine("fault_proxy: hosts must be IP address literals");
    return 2;
  }
  s.target = tcp::endpoint(target, static_cast<uint16_t>(*targetPort));
  s.stallFor = *stallFor;
  s.refuseFor = *refuseFor;
  s.tls = *tls;
  s.verbose = *verbose;

  asio::io_context io(1);
  Proxy proxy(io, s, static_cast<uint64_t>(*seed));

  std::error_code lec;
  if (*listenPort != 0) {
    lec = proxy.listen(tcp::endpoint(listenAddr, static_cast<uint16_t>(*listenPort)));
  } else {
    // Below the ephemeral range: an outgoing connection never binds such a port by itself,
    // so none can take it while the proxy is refusing.
    const int lo = ephemeralLow();
    lec = std::make_error_code(std::errc::address_in_use);
    if (lo > 11024) {
      std::mt19937 pickRng(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (int i = 0; i < 500 && lec; ++i) {
        const int port = 10000 + static_cast<int>(pickRng() % static_cast<unsigned>(lo - 10000));
        lec = proxy.listen(tcp::endpoint(listenAddr, static_cast<uint16_t>(port)));
      }
    }
    if (lec) lec = proxy.listen(tcp::endpoint(listenAddr, 0));
  }
  if (lec) {
    vx::printErrLine("fault_proxy: listen: " + lec.message());
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& e, int) {
    if (e) return;
    const Counters& c = proxy.counters();
    vx::printLine(vx::strprintf(
        "FAULTS connections=%" PRIu64 " requests=%" PRIu64 " reset_before_request=%" PRIu64
        " reset_after_request=%" PRIu64 " reset_mid_reply=%" PRIu64 " stall_reply=%" PRIu64
        " wrong_id=%" PRIu64 " refusals=%" PRIu64,
        c.connections, c.requests, c.resetBefore, c.resetAfter, c.resetMid, c.stall, c.wrongID,
        c.refusals));
    // Connections in flight end with the process.
    std::_Exit(0);
  });

  const tcp::endpoint& at = proxy.listenEndpoint();
  const std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]"
                                                : at.address().to_string();
  vx::printLine("fault_proxy listening on " + host + ":" + std::to_string(at.port()));
  asio::co_spawn(io, proxy.acceptLoop(), reportEscaped);
  io.run();
  return 0;
}
