// TLS on the lanes, whole programs on loopback: the server's TLS flags and their checks,
// one port serving TLS and base clients, --tls-required closing and counting the base
// ones, and a broken handshake costing nothing but its own connection.
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "internal/protocol/frame.h"
#include "internal/tls/test_certs.h"
#include "internal/tls/tls.h"
#include "tests/support/idle_connections.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/proc_info.h"
#include "tests/support/process.h"
#include "tests/support/tun_traffic.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;


class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-tls-sys-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A server certificate for localhost and 127.0.0.1 from a CA of the test's own, in files.
struct Pki {
  TempDir dir;
  tls::testing::TestCa ca;
  std::string caFile, certFile, keyFile;
  tls::Pin pin{};
  Pki() {
    const tls::testing::KeyedCert kc = ca.issue(tls::testing::CertSpec{});
    caFile = tls::testing::writeFile(dir.path(), "ca.pem", ca.certPem());
    certFile = tls::testing::writeFile(dir.path(), "cert.pem", kc.certPem);
    keyFile = tls::testing::writeFile(dir.path(), "key.pem", kc.keyPem);
    pin = tls::pinOfCertificateFile(certFile).value();
  }
  std::vector<std::string> serverArgs() const {
    return {"--tls-cert=" + certFile, "--tls-key=" + keyFile};
  }
};

// One TLS connection made with the TLS module, frames through it, each step run to its end
// on the connection's own io_context.
class TlsWire {
 public:
  // `before`: bytes sent in the clear ahead of the handshake (a balancer's PROXY header).
  static Result<std::unique_ptr<TlsWire>> connect(uint16_t port, tls::ClientOptions o,
                                                  const std::string& before = "") {
    auto ctx = tls::ClientContext::make(std::move(o));
    if (!ctx) return ctx.error();
    std::unique_ptr<TlsWire> w(new TlsWire(std::move(ctx).value()));
    Error err;
    w->run([&]() -> asio::awaitable<void> {
      auto [ec] = co_await w->socket_.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        err = errorFromCode(ec);
        co_return;
      }
      if (!before.empty()) {
        auto [wec, n] = co_await asio::async_write(w->socket_, asio::buffer(before),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (wec) {
          err = errorFromCode(wec);
          co_return;
        }
      }
      auto st = tls::Stream<tcp::socket>::client(*w->ctx_, w->socket_);
      if (!st) {
        err = st.error();
        co_return;
      }
      w->stream_.emplace(std::move(st).value());
      err = co_await w->stream_->handshake();
    });
    if (err) return err;
    return w;
  }

  // Sends up to n TLS key updates as fast as the socket takes them, for at most `limit`;
  // the number sent before the connection failed (the server closed it) or the end.
  int keyUpdates(int n, std::chrono::milliseconds limit) {
    SSL* ssl = stream_->nativeHandle();
    const int fd = socket_.native_handle();
    const auto until = std::chrono::steady_clock::now() + limit;
    int sent = 0;
    while (sent < n && std::chrono::steady_clock::now() < until) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) break;
      int r = SSL_do_handshake(ssl);
      while (r != 1 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE &&
             std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
        r = SSL_do_handshake(ssl);
      }
      if (r != 1) break;
      ++sent;
    }
    ERR_clear_error();
    return sent;
  }

  // One request and its response; an error when the connection fails or ends.
  Result<Response> call(uint32_t id, const Bytes& payload) {
    Result<Response> out = Error::make("no response in time");
    run([&]() -> asio::awaitable<void> {
      if (Error e = co_await protocol::WriteRequestFrame(*stream_, id, payload)) {
        out = e;
        co_return;
      }
      auto f = co_await reader_.readResponse(*stream_);
      if (!f) {
        out = f.error();
        co_return;
      }
      out = Response{f->requestID, f->payload};
    });
    return out;
  }

 private:
  explicit TlsWire(std::shared_ptr<tls::ClientContext> ctx)
      : ctx_(std::move(ctx)), socket_(io_) {}

  template <class Fn>
  void run(Fn fn) {
    io_.restart();
    asio::co_spawn(io_, fn, asio::detached);
    io_.run_for(5s);
  }

  std::shared_ptr<tls::ClientContext> ctx_;
  asio::io_context io_;
  tcp::socket socket_;
  std::optional<tls::Stream<tcp::socket>> stream_;
  protocol::FrameReader reader_;
};

bool opens(const std::optional<Response>& r) { return r && openedLimit(*r).has_value(); }

// The TLS counters of the metrics endpoint once they read `want` (a handshake that fails on
// the client's side ends on the server's a moment later), or as they last read.
struct TlsCounts {
  uint64_t handshakes, failures, plainRefused;
  bool operator==(const TlsCounts&) const = default;
};
std::ostream& operator<<(std::ostream& o, const TlsCounts& c) {
  return o << "handshakes=" << c.handshakes << " failures=" << c.failures
           << " plain_refused=" << c.plainRefused;
}
TlsCounts tlsCountsOnceThey(uint16_t metricsPort, const TlsCounts& want) {
  TlsCounts got{~0ull, ~0ull, ~0ull};
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto m = scrape(metricsPort);
    if (!m) continue;
    got = {(*m)["vexlortcp_tls_handshakes_total"], (*m)["vexlortcp_tls_handshake_failures_total"],
           (*m)["vexlortcp_tls_plain_refused_total"]};
    if (got == want) break;
  }
  return got;
}

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  std::string stderrHas;
};

TEST(ServerTLS, FlagsAreCheckedBeforeServing) {
  Pki pki;
  const tls::testing::KeyedCert other = tls::testing::selfSigned({});
  const std::string otherKey = tls::testing::writeFile(pki.dir.path(), "other.key", other.keyPem);
  const std::string missing = pki.dir.path() + "/missing.pem";
  const std::vector<FlagCase> cases = {
      {"cert without key", {"--tls-cert=" + pki.certFile}, "--tls-cert and --tls-key go together"},
      {"key without cert", {"--tls-key=" + pki.keyFile}, "--tls-cert and --tls-key go together"},
      {"required without TLS", {"--tls-required"}, "--tls-required needs --tls-cert"},
      {"missing certificate", {"--tls-cert=" + missing, "--tls-key=" + pki.keyFile},
       "load TLS certificate " + missing + ": No such file or directory"},
      {"key of another certificate", {"--tls-cert=" + pki.certFile, "--tls-key=" + otherKey},
       "does not belong to certificate"},
      {"a key that is no key", {"--tls-cert=" + pki.certFile, "--tls-key=" + pki.certFile},
       "load TLS key " + pki.certFile},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {serverBinary(), "--mock-echo", kTestTokenArg,
                                     "--port=" + std::to_string(freeTcpPort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Subprocess::start(argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(5s), 2);
    EXPECT_NE(p->stderrText().find(c.stderrHas), std::string::npos) << p->stderrText();
    EXPECT_EQ(p->stdoutText().find("listening"), std::string::npos);
  }
}

// One port: a TLS client and a base client both open sessions; the base one sees the bytes
// a server without TLS sends.
TEST(ServerTLS, OnePortServesTLSAndBaseClients) {
  Pki pki;
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg};
  for (const std::string& a : pki.serverArgs()) args.push_back(a);
  RunningServer server = startServer(args);
  ASSERT_TRUE(server);
  EXPECT_NE(server.proc->stdoutText().find("tls=on cert=" + pki.certFile + " plain=served"),
            std::string::npos);

  auto w = TlsWire::connect(server.port, {"localhost", pki.caFile, {}});
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto tlsOpened = w.value()->call(1, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(tlsOpened.ok()) << tlsOpened.error().message();
  EXPECT_TRUE(openedLimit(tlsOpened.value()).has_value()) << tlsOpened->errorText();
  // A non-VPN payload gets the error reply inside TLS as well.
  auto junk = w.value()->call(2, Bytes{'G', 'E', 'T'});
  ASSERT_TRUE(junk.ok());
  EXPECT_TRUE(junk->isError());

  auto plain = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(plain);
  // Other addresses than the TLS client's session holds.
  IPv6Bytes v6 = kClientV6;
  v6[15] = 3;
  EXPECT_TRUE(opens(plain->call(3, openMsg(newSessionID(), kTestToken, {10, 123, 0, 3}, v6))));
}

// Behind a balancer the PROXY header comes before the TLS handshake, in the clear: the
// handshake and the requests inside it are read as they were sent, and the client that the
// header names is the one the server logs.
TEST(ServerTLS, APROXYHeaderComesBeforeTheHandshake) {
  Pki pki;
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--debug", "--proxy-protocol",
                                   "--proxy-from", "127.0.0.1"};
  for (const std::string& a : pki.serverArgs()) args.push_back(a);
  RunningServer server = startServer(args);
  ASSERT_TRUE(server);
  auto w = TlsWire::connect(server.port, {"localhost", pki.caFile, {}},
                            "PROXY TCP4 198.51.100.44 127.0.0.1 50505 53\r\n");
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto opened = w.value()->call(1, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(openedLimit(opened.value()).has_value()) << opened->errorText();
  EXPECT_TRUE(server.proc->waitForStdoutLine("[DEBUG] peer=198.51.100.44:50505 via 127.0.0.1:", 2s))
      << server.proc->stdoutText();
  // Without its header the balancer's TLS client is refused before the handshake.
  auto bare = TlsWire::connect(server.port, {"localhost", pki.caFile, {}});
  EXPECT_FALSE(bare.ok());
  EXPECT_TRUE(server.proc->waitForStdoutLine("sent no PROXY header", 2s));
}

// --tls-required: a base client is closed without a byte, and counted on the STATS line and
// in the metrics; TLS clients go on.
TEST(ServerTLS, RequiredClosesAndCountsBaseClients) {
  Pki pki;
  const uint16_t metricsPort = freeTcpPort();
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--tls-required", "--debug",
                                   "--debug-stats-interval=100ms",
                                   "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)};
  for (const std::string& a : pki.serverArgs()) args.push_back(a);
  RunningServer server = startServer(args);
  ASSERT_TRUE(server);
  for (int i = 0; i < 2; ++i) {
    auto plain = VpnTestClient::connect("127.0.0.1", server.port);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->sendRequest(1, openMsg(newSessionID(), kTestToken)));
    EXPECT_TRUE(plain->closedByPeer(5s));
  }
  auto w = TlsWire::connect(server.port, {"", "", pki.pin});
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto r = w.value()->call(1, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(openedLimit(r.value()).has_value());
  const size_t from = server.proc->stdoutText().size();
  const auto line = waitForStdoutAfter(*server.proc, from, "tls_plain_refused=2", 3s);
  EXPECT_TRUE(line) << server.proc->stdoutText();
  EXPECT_EQ(tlsCountsOnceThey(metricsPort, {1, 0, 2}), (TlsCounts{1, 0, 2}));
}

// What a handshake that goes wrong costs: its own connection, nothing else; the metrics
// count it.
TEST(ServerTLS, BrokenHandshakesEndOnlyTheirConnection) {
  Pki pki;
  const uint16_t metricsPort = freeTcpPort();
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--debug",
                                   "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)};
  for (const std::string& a : pki.serverArgs()) args.push_back(a);
  RunningServer server = startServer(args);
  ASSERT_TRUE(server);
  // A record header that claims a handshake, then garbage.
  auto junk = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(junk);
  const Bytes bad = {0x16, 0x03, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(junk->sendRaw(bad));
  EXPECT_TRUE(junk->closedByPeer(5s) || junk->readResponse(1s) == std::nullopt);
  // A client that refuses the server (wrong pin) leaves it serving the next one.
  tls::Pin wrong = pki.pin;
  wrong[5] ^= 0xFF;
  auto refused = TlsWire::connect(server.port, {"", "", wrong});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("does not match the pinned key"), std::string::npos);
  auto w = TlsWire::connect(server.port, {"127.0.0.1", pki.caFile, {}});
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_TRUE(w.value()->call(9, openMsg(newSessionID(), kTestToken)).ok());
  // Standard output is written by a thread of its own: wait for the line, do not peek.
  EXPECT_TRUE(server.proc->waitForStdoutLine("TLS handshake", 5s)) << server.proc->stdoutText();
  // Two failures: the garbage and the refused pin.
  EXPECT_EQ(tlsCountsOnceThey(metricsPort, {1, 2, 0}), (TlsCounts{1, 2, 0}));
}

// A peer that sends TLS key updates in a stream: each costs the server a key derivation.
// Three connections try 300,000 each; the server closes each after a few, counts the limit,
// and goes on serving; what the flood costs it in CPU is printed.
TEST(ServerTLS, KeyUpdateFloodIsCutShort) {
  Pki pki;
  const uint16_t metricsPort = freeTcpPort();
  std::vector<std::string> args = {"--mock-echo", kTestTokenArg,
                                   "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)};
  for (const std::string& a : pki.serverArgs()) args.push_back(a);
  RunningServer server = startServer(args);
  ASSERT_TRUE(server);
  constexpr int kRounds = 3, kPerRound = 300000;
  const double cpu0 = cpuSeconds(server.proc->pid()).value_or(-1);
  const auto t0 = std::chrono::steady_clock::now();
  int sentMost = 0;
  long sentAll = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto w = TlsWire::connect(server.port, {"127.0.0.1", pki.caFile, {}});
    ASSERT_TRUE(w.ok()) << w.error().message();
    // A few key updates are allowed: a request after them is still answered.
    ASSERT_EQ(w.value()->keyUpdates(tls::kKeyUpdateBurst / 2, 5s), tls::kKeyUpdateBurst / 2);
    EXPECT_TRUE(w.value()->call(1, Bytes{}).ok()) << "the server closed at a few key updates";
    const int sent = w.value()->keyUpdates(kPerRound, 20s);
    sentMost = std::max(sentMost, sent);
    sentAll += sent;
  }
  // The CPU the server spent on them, once it has read what reached it.
  std::this_thread::sleep_for(300ms);
  const double cpu = cpuSeconds(server.proc->pid()).value_or(-1) - cpu0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto m = scrape(metricsPort);
  const uint64_t hits = m ? (*m)["vexlortcp_limit_hits_total{limit=\"key_updates\"}"] : 0;
  std::printf("key update flood: %d x %d tried, %ld sent before the server closed (at most %d "
              "on one connection) in %.1f s; server CPU %.2f s; limit hit %llu times\n",
              kRounds, kPerRound, sentAll, sentMost, secs, cpu, (unsigned long long)hits);
  EXPECT_LT(sentMost, kPerRound) << "a connection took every key update";
  EXPECT_EQ(hits, uint64_t(kRounds));
#ifndef VX_SANITIZED_BUILD
  EXPECT_LT(cpu, 2.0) << "server CPU seconds for the flood";
#endif
  // Still serving.
  auto w = TlsWire::connect(server.port, {"127.0.0.1", pki.caFile, {}});
  ASSERT_TRUE(w.ok()) << w.error().message();
  Result<Response> r = w.value()->call(2, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(openedLimit(*r));
}

// With --log-level info a failed handshake is one line in words, once in a while per
// address; the --debug line keeps OpenSSL's text. A TLS session's line says tls=yes, and a
// base client refused by --tls-required has a line of its own.
TEST(ServerTLS, OperatorLinesSayWhyAHandshakeFailed) {
  Pki pki;
  const tls::testing::TestCa otherCa("another CA");
  const std::string otherCaFile =
      tls::testing::writeFile(pki.dir.path(), "other-ca.pem", otherCa.certPem());
  tls::Pin wrongPin = pki.pin;
  wrongPin[0] ^= 0xFF;
  auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--log-level=info", "--debug"};
    for (const std::string& a : pki.serverArgs()) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return startServer(args);
  };
  struct Case {
    const char* name;
    std::function<void(uint16_t port)> cause;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a CA the certificate is not from",
       [&](uint16_t port) {
         EXPECT_FALSE(TlsWire::connect(port, {"localhost", otherCaFile, {}}).ok());
       },
       "the client refused our certificate: unknown CA"},
      {"another name",
       [&](uint16_t port) {
         EXPECT_FALSE(TlsWire::connect(port, {"vpn.example.org", pki.caFile, {}}).ok());
       },
       "the client refused our certificate"},
      {"another pin",
       [&](uint16_t port) { EXPECT_FALSE(TlsWire::connect(port, {"", "", wrongPin}).ok()); },
       "the server's key is not the one its --tls-pin names"},
      {"a handshake cut short",
       [&](uint16_t port) {
         auto c = VpnTestClient::connect("127.0.0.1", port);
         ASSERT_TRUE(c && c->sendRaw(Bytes{0x16, 0x03, 0x01}));
         c->close();
       },
       "the client closed the connection during the handshake"},
  };
  // A server each: the lines of one address are held back for a minute after the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server = start({});
    ASSERT_TRUE(server);
    c.cause(server.port);
    auto line = server.proc->waitForStdoutLine("[INFO] TLS handshake failed: ", 3s);
    ASSERT_TRUE(line) << server.proc->stdoutText();
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(\[INFO\] TLS handshake failed: peer=127\.0\.0\.1:\d+: .+)")))
        << *line;
    EXPECT_NE(line->find(c.words), std::string::npos) << *line;
    auto debugLine = server.proc->waitForStdoutLine("[ERROR] peer=", 3s);
    ASSERT_TRUE(debugLine) << server.proc->stdoutText();
    EXPECT_NE(debugLine->find(" TLS handshake"), std::string::npos) << *debugLine;
    // The same failure again at once: counted under --debug, held back in the info lines.
    c.cause(server.port);
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::string out;
    for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      out = server.proc->stdoutText();
      size_t errors = 0;
      for (size_t at = out.find("[ERROR] peer="); at != std::string::npos;
           at = out.find("[ERROR] peer=", at + 1)) {
        ++errors;
      }
      if (errors >= 2) break;
    }
    size_t infos = 0;
    for (size_t at = out.find("[INFO] TLS handshake failed"); at != std::string::npos;
         at = out.find("[INFO] TLS handshake failed", at + 1)) {
      ++infos;
    }
    EXPECT_EQ(infos, 1u) << out;
  }

  RunningServer required = start({"--tls-required"});
  ASSERT_TRUE(required);
  auto w = TlsWire::connect(required.port, {"", "", pki.pin});
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto r = w.value()->call(1, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(openedLimit(r.value()).has_value());
  auto opened = required.proc->waitForStdoutLine("[INFO] session opened: ", 3s);
  ASSERT_TRUE(opened) << required.proc->stdoutText();
  EXPECT_TRUE(std::regex_match(*opened, std::regex(R"(\[INFO\] session opened: name=- peer=127\.0\.0\.1:\d+ sid=[0-9a-f]{8} ipv4=10\.123\.0\.2 ipv6=fd7a:5665:786c:6f72::2 mode=base tls=yes)")))
      << *opened;
  auto plain = VpnTestClient::connect("127.0.0.1", required.port);
  ASSERT_TRUE(plain && plain->sendRequest(1, openMsg(newSessionID(), kTestToken)));
  EXPECT_TRUE(plain->closedByPeer(5s));
  auto refused = required.proc->waitForStdoutLine("[INFO] connection closed: ", 3s);
  ASSERT_TRUE(refused) << required.proc->stdoutText();
  EXPECT_TRUE(std::regex_match(*refused, std::regex(R"(\[INFO\] connection closed: peer=127\.0\.0\.1:\d+ does not speak TLS, and TLS is required)")))
      << *refused;
}

// The server's memory for 15,000 idle connections, base and TLS side by side. An idle TLS
// connection holds its SSL object but no record buffers; a buffer kept per connection
// (16 KiB and more each way) would show here at once.
TEST(ServerTLS, FifteenThousandIdleConnectionsCostLittleMore) {
  constexpr int kIdle = 15000;
  const long limit = raiseDescriptorLimit();
  if (limit < kIdle + 100) {
    GTEST_SKIP() << "needs about " << kIdle + 100 << " descriptors in the test process; the hard "
                 << "limit allows " << limit;
  }
  Pki pki;
  struct Run {
    const char* name;
    bool tls;
    long before = -1, with = -1;
  };
  Run runs[] = {{"base", false}, {"TLS", true}};
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--host=127.0.0.1"};
    if (run.tls) {
      for (const std::string& a : pki.serverArgs()) args.push_back(a);
    }
    RunningServer server = startServer(args);
    ASSERT_TRUE(server);
    {
      // Warm-up: the io threads' first connections and buffers are not the idle ones' cost.
      IdleSet warm;
      ASSERT_EQ(openIdle(warm, server.port, 200, run.tls ? std::optional(pki.pin) : std::nullopt),
                200);
    }
    std::this_thread::sleep_for(200ms);
    run.before = rssKiB(server.proc->pid()).value_or(-1);
    const auto t0 = std::chrono::steady_clock::now();
    IdleSet set;
    const int answered =
        openIdle(set, server.port, kIdle, run.tls ? std::optional(pki.pin) : std::nullopt);
    run.with = rssKiB(server.proc->pid()).value_or(-1);
    ASSERT_EQ(answered, kIdle);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 29s) << "the first ones may have been closed idle";
    EXPECT_EQ(establishedConnectionsTo(getpid(), server.port), kIdle);
  }
  const double base = double(runs[0].with - runs[0].before) / kIdle;
  const double tlsEach = double(runs[1].with - runs[1].before) / kIdle;
  std::printf("server RSS for %d idle connections: base %ld -> %ld KiB (%.2f KiB each), TLS %ld -> "
              "%ld KiB (%.2f KiB each), TLS/base %.2f\n",
              kIdle, runs[0].before, runs[0].with, base, runs[1].before, runs[1].with, tlsEach,
              base > 0 ? tlsEach / base : 0.0);
#ifndef VX_SANITIZED_BUILD
  EXPECT_LT(tlsEach, 32.0);
#endif
}

// A proxy on loopback that passes every byte both ways and keeps a copy of what went
// through, as a capture on the path would.
class Recorder {
 public:
  explicit Recorder(uint16_t target)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // New connections go to `target` from now on: another server behind the same address.
  void retarget(uint16_t target) { target_.store(target); }
  ~Recorder() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Bytes captured() {
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
  }
  std::vector<uint8_t> firstBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto up = std::make_shared<tcp::socket>(io_);
      auto down = std::make_shared<tcp::socket>(std::move(s));
      auto [cec] = co_await up->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_.load()),
          asio::experimental::as_tuple(asio::use_awaitable));
      if (cec) continue;
      asio::co_spawn(io_, pump(down, up, true), asio::detached);
      asio::co_spawn(io_, pump(up, down, false), asio::detached);
    }
  }
  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             bool fromClient) {
    uint8_t buf[16384];
    bool first = true;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        wire_.insert(wire_.end(), buf, buf + n);
        if (first && fromClient) first_.push_back(buf[0]);
      }
      first = false;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<uint16_t> target_;
  std::thread thread_;
  std::mutex mu_;
  Bytes wire_;
  std::vector<uint8_t> first_;  // the first byte of every client connection
};

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A request frame header in the clear: "UP", any request ID, the reserved word of a base
// client (zero). By chance in ciphertext: 2^-48 per position.
bool holdsRequestHeader(const Bytes& wire) {
  for (size_t i = 0; i + 10 <= wire.size(); ++i) {
    if (wire[i] == 'U' && wire[i + 1] == 'P' && wire[i + 6] == 0 && wire[i + 7] == 0 &&
        wire[i + 8] == 0 && wire[i + 9] == 0) {
      return true;
    }
  }
  return false;
}

std::vector<Bytes> somePackets(size_t n, uint32_t seed) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back(tunPacket(20 + (i * 7919 + seed) % 1261, uint32_t(i), i % 3 == 1));
  return out;
}

// The tunnel through TLS, base and bulk lanes: packets come back once each, in order; on
// the path there is TLS only: no request frame, no token, scrambled or not. The same
// capture of a plain client, base or bulk, holds all three, so the check can see them.
TEST(ClientTLS, TunnelWorksAndThePathSeesNoFrame) {
  Pki pki;
  Bytes token(kTestToken.begin(), kTestToken.end());
  Bytes scrambledToken = token;
  for (uint8_t& b : scrambledToken) b ^= kScramble;
  const std::string pin = "--tls-pin=" + tls::pinText(pki.pin);
  struct Run {
    const char* name;
    std::vector<std::string> clientFlags;
    bool tls;
    bool bulk;
    bool reconnects;  // --chunk-reconnect-every: more connections than lanes
  };
  const Run runs[] = {
      {"--tls with a CA file", {"--tls", "--tls-ca=" + pki.caFile, "--chunk-reconnect-every=5"},
       true, false, true},
      {"--tls with a pin", {"--tls", pin}, true, false, false},
      {"--tls in bulk mode, reconnect every 5", {"--tls", pin, "--bulk", "--chunk-reconnect-every=5"},
       true, true, true},
      {"base client, for the control", {}, false, false, false},
      {"bulk client, for the control", {"--bulk"}, false, true, false},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--host=127.0.0.1"};
    for (const std::string& a : pki.serverArgs()) args.push_back(a);
    RunningServer server = startServer(args);
    ASSERT_TRUE(server);
    Recorder rec(server.port);
    TunSocketPair tun;
    auto client = startClient(rec.port(), tun, r.clientFlags);
    ASSERT_TRUE(client && client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
    EXPECT_EQ(client->stdoutText().find("bulk=on") != std::string::npos, r.bulk)
        << client->stdoutText();
    const Traffic t = exchange(tun.peer, somePackets(400, 3), 20s);
    EXPECT_EQ(t.problem, "");
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), 0) << client->stderrText();
    const Bytes wire = rec.captured();
    EXPECT_GT(wire.size(), 400u * 20);
    EXPECT_EQ(holdsRequestHeader(wire), !r.tls);
    EXPECT_EQ(contains(wire, token), false) << "the token never goes out unscrambled";
    EXPECT_EQ(contains(wire, scrambledToken), !r.tls);
    const std::vector<uint8_t> firsts = rec.firstBytes();
    ASSERT_FALSE(firsts.empty());
    for (uint8_t b : firsts) EXPECT_EQ(b, r.tls ? tls::kHandshakeRecordType : uint8_t('U'));
    // Three lanes in either mode: control, upload and download (in bulk mode the bulk ones).
    if (r.reconnects) {
      EXPECT_GT(firsts.size(), 3u) << "--chunk-reconnect-every=5 reconnects the lanes";
    }
  }
}

// As the launcher starts it, for as long as it lives: the client then tells by its exit
// status how it ended, and says what to change.
class Launched {
 public:
  explicit Launched(bool on) : on_(on) {
    if (on_) ::setenv(client::kUnfixableExitEnv, "1", 1);
  }
  ~Launched() {
    if (on_) ::unsetenv(client::kUnfixableExitEnv);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

 private:
  bool on_;
};

// A server the client does not accept ends it at start with the reason, status 1, at once
// (a retry would meet the same server), and it never speaks the base protocol instead (the
// server requires TLS and would log a base client). Started as the launcher starts it, the
// status says that a restart would end alike, and a line says what to change.
TEST(ClientTLS, ServerNotAcceptedEndsTheClientAtStart) {
  Pki pki;
  const tls::testing::TestCa otherCa("another CA");
  const std::string otherCaFile = tls::testing::writeFile(pki.dir.path(), "other-ca.pem", otherCa.certPem());
  tls::testing::CertSpec old;
  old.notBeforeDays = -30;
  old.notAfterDays = -1;
  const tls::testing::KeyedCert expired = pki.ca.issue(old);
  const std::string expiredCert = tls::testing::writeFile(pki.dir.path(), "expired.pem", expired.certPem);
  const std::string expiredKey = tls::testing::writeFile(pki.dir.path(), "expired.key", expired.keyPem);
  tls::Pin wrong = pki.pin;
  wrong[31] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::string> serverTLS;
    std::vector<std::string> clientFlags;
    std::string stderrHas;
    std::string change;  // in the line the launcher reads
  };
  const std::vector<Case> cases = {
      {"wrong CA", pki.serverArgs(), {"--tls", "--tls-ca=" + otherCaFile},
       "certificate is not accepted: unable to get local issuer certificate", "give --tls-ca"},
      {"wrong name", pki.serverArgs(),
       {"--tls", "--tls-ca=" + pki.caFile, "--tls-server-name=vpn.example"},
       "certificate is not accepted: hostname mismatch", "give --tls-server-name"},
      {"wrong pin", pki.serverArgs(), {"--tls", "--tls-pin=" + tls::pinText(wrong)},
       "does not match the pinned key", "--tls-pin"},
      {"expired", {"--tls-cert=" + expiredCert, "--tls-key=" + expiredKey},
       {"--tls", "--tls-ca=" + pki.caFile}, "certificate is not accepted: certificate has expired",
       "valid certificate"},
  };
  for (const Case& c : cases) {
    for (const bool launched : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (launched ? ", launched" : ", alone"));
      const uint16_t metricsPort = freeTcpPort();
      std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--debug",
                                       "--tls-required",
                                       "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)};
      for (const std::string& a : c.serverTLS) args.push_back(a);
      RunningServer server = startServer(args);
      ASSERT_TRUE(server);
      TunSocketPair tun;
      std::unique_ptr<Subprocess> client;
      {
        const Launched asLauncher(launched);
        client = startClient(server.port, tun, c.clientFlags);
      }
      ASSERT_TRUE(client);
      EXPECT_EQ(client->wait(15s), launched ? 3 : 1);
      // One handshake for OPEN and one for CLOSE: a retry would meet the same server.
      EXPECT_EQ(tlsCountsOnceThey(metricsPort, {0, 2, 0}), (TlsCounts{0, 2, 0}));
      const std::string err = client->stderrText();
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
      EXPECT_EQ(err.find("what to change: ") != std::string::npos, launched) << err;
      if (launched) {
        EXPECT_NE(err.find(c.change), std::string::npos) << err;
      }
      EXPECT_EQ(client->stdoutText().find("VPN READY"), std::string::npos);
      // A base connection of the test's own is refused and logged; the log holds that one
      // and no other: the client never spoke the base protocol.
      auto plain = VpnTestClient::connect("127.0.0.1", server.port);
      ASSERT_TRUE(plain && plain->sendRequest(1, Bytes{'G', 'E', 'T'}));
      EXPECT_TRUE(plain->closedByPeer(5s));
      ASSERT_TRUE(server.proc->waitForStdoutLine("not TLS", 5s));
      const std::string out = server.proc->stdoutText();
      EXPECT_EQ(out.find("not TLS"), out.rfind("not TLS")) << out;
    }
  }
}

// A client without --tls against a server that requires it: the server closes each plain
// OPEN unanswered; once OPEN has failed as it always does, the client asks whether the
// server speaks TLS and says so. A base server that closes connections unanswered (it has
// no room) is not taken for one: the error stays the transport's.
TEST(ClientTLS, APlainClientIsToldThatTheServerRequiresTLS) {
  Pki pki;
  struct Case {
    const char* name;
    std::vector<std::string> serverFlags;
    bool launched;
    int status;
    std::string stderrHas;
  };
  std::vector<std::string> required = pki.serverArgs();
  required.push_back("--tls-required");
  const Case cases[] = {
      {"TLS required", required, false, 1, "VPN stopped: the server requires TLS: add --tls\n"},
      {"TLS required, launched", required, true, 3,
       "VPN stopped: the server requires TLS: add --tls\nwhat to change: add --tls"},
      {"base server with no room", {"--max-connections=0"}, true, 4, "VPN stopped: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mock-echo", kTestTokenArg, "--host=127.0.0.1"};
    args.insert(args.end(), c.serverFlags.begin(), c.serverFlags.end());
    RunningServer server = startServer(args);
    ASSERT_TRUE(server);
    TunSocketPair tun;
    std::unique_ptr<Subprocess> client;
    {
      const Launched asLauncher(c.launched);
      client = startClient(server.port, tun);
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->wait(15s), c.status) << client->stderrText();
    const std::string err = client->stderrText();
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    if (c.status == 4) {
      EXPECT_EQ(err.find("TLS"), std::string::npos) << err;
    }
  }
}

// The fault proxy between client and server, following TLS records: resets before and
// after a client record and in the middle of a server record, stalls past the transaction
// deadline, a changed byte (which TLS must catch), refused connections. Every packet comes
// back once, in order, and the client never gives up: base lanes, and bulk lanes, whose
// several requests in flight are resent over a new TLS connection after each fault.
TEST(ClientTLS, EveryPacketComesBackOnceInOrderThroughFaults) {
  Pki pki;
  RunningServer server = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--tls-cert=" + pki.certFile, "--tls-key=" + pki.keyFile,
                                      "--tls-required"});
  ASSERT_TRUE(server);
  struct Run {
    const char* name;
    std::vector<std::string> clientFlags;
    size_t packets;
    // Per request; bulk mode sends several packets a request, so its faults are more
    // frequent for each kind to happen a dozen times and more.
    std::vector<std::string> faults;
  };
  const Run runs[] = {
      // About a dozen requests (mostly PULLs) per packet.
      {"base", {}, 1000,
       {"--reset-before-request=0.002", "--reset-after-request=0.002", "--reset-mid-reply=0.002",
        "--stall-reply=0.001", "--wrong-id=0.001"}},
      {"bulk", {"--bulk"}, 2000,
       {"--reset-before-request=0.01", "--reset-after-request=0.01", "--reset-mid-reply=0.01",
        "--stall-reply=0.008", "--wrong-id=0.01"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> proxyArgs = {binDir() + "/tests/fault_proxy", "--tls",
                                          "--target-port=" + std::to_string(server.port),
                                          "--seed=19", "--stall-for=1200ms", "--refuse=0.02",
                                          "--refuse-for=100ms"};
    proxyArgs.insert(proxyArgs.end(), r.faults.begin(), r.faults.end());
    auto proxy = Subprocess::start(proxyArgs);
    ASSERT_TRUE(proxy);
    const auto line = proxy->waitForStdoutLine("fault_proxy listening on ", 5s);
    ASSERT_TRUE(line);
    const uint16_t port = uint16_t(std::stoi(line->substr(line->rfind(':') + 1)));
    TunSocketPair tun;
    std::vector<std::string> flags = {"--tls", "--tls-pin=" + tls::pinText(pki.pin),
                                      "--chunk-timeout=500ms", "--vpn-mtu=1280"};
    flags.insert(flags.end(), r.clientFlags.begin(), r.clientFlags.end());
    auto client = startClient(port, tun, flags);
    ASSERT_TRUE(client && client->waitForStdoutLine("VPN READY", 20s)) << client->stderrText();
    const Traffic t = exchange(tun.peer, somePackets(r.packets, 19), 90s);
    EXPECT_EQ(t.problem, "");
    EXPECT_EQ(t.received, r.packets);
    EXPECT_FALSE(client->wait(0ms)) << client->stderrText();
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s), 0) << client->stderrText();
    proxy->signal(SIGTERM);
    ASSERT_EQ(proxy->wait(5s), 0);
    const auto faults = proxy->waitForStdoutLine("FAULTS ", 1s);
    ASSERT_TRUE(faults);
    std::printf("through TLS, %s: %s\n", r.name, faults->c_str());
    std::smatch m;
    const std::regex re(R"(reset_before_request=(\d+) reset_after_request=(\d+) reset_mid_reply=(\d+) stall_reply=(\d+) wrong_id=(\d+))");
    ASSERT_TRUE(std::regex_search(*faults, m, re));
    for (size_t i = 1; i <= 5; ++i) EXPECT_GT(std::stol(m[i].str()), 0) << "fault kind " << i;
  }
}

// A server that turns up behind the same address with another key while a session runs:
// the lanes that reconnect meet a key that is not the pinned one, and the session ends with
// that reason instead of retrying for ever (as the launcher starts it: it should not be
// restarted either).
TEST(ClientTLS, AServerWithAnotherKeyEndsARunningSession) {
  Pki pki;
  const tls::testing::KeyedCert other = tls::testing::selfSigned(tls::testing::CertSpec{});
  const std::string otherCert = tls::testing::writeFile(pki.dir.path(), "other.pem", other.certPem);
  const std::string otherKey = tls::testing::writeFile(pki.dir.path(), "other.key", other.keyPem);
  auto first = std::make_unique<RunningServer>(
      startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--tls-cert=" + pki.certFile,
                   "--tls-key=" + pki.keyFile}));
  ASSERT_TRUE(*first);
  RunningServer second = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                      "--tls-cert=" + otherCert, "--tls-key=" + otherKey});
  ASSERT_TRUE(second);
  Recorder path(first->port);
  TunSocketPair tun;
  std::unique_ptr<Subprocess> client;
  {
    const Launched asLauncher(true);
    client = startClient(path.port(), tun, {"--tls", "--tls-pin=" + tls::pinText(pki.pin)});
  }
  ASSERT_TRUE(client && client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  path.retarget(second.port);
  first.reset();  // its connections end: every lane reconnects, to the other server
  EXPECT_EQ(client->wait(15s), 3) << client->stderrText();
  const std::string err = client->stderrText();
  EXPECT_NE(err.find("VPN stopped: 127.0.0.1:" + std::to_string(path.port()) +
                     ": TLS: the server's key (sha256 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("does not match the pinned key"), std::string::npos) << err;
}

TEST(ClientTLS, FlagsAreChecked) {
  Pki pki;
  const std::vector<FlagCase> cases = {
      {"pin without --tls", {"--tls-pin=" + tls::pinText(pki.pin)}, "need --tls"},
      {"CA without --tls", {"--tls-ca=" + pki.caFile}, "need --tls"},
      {"a pin that is no hash", {"--tls", "--tls-pin=abc"}, "--tls-pin: want the 64 hex digits"},
      {"missing CA file", {"--tls", "--tls-ca=" + pki.dir.path() + "/none.pem"}, "load TLS CA file"},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    TunSocketPair tun;
    auto client = startClient(freeTcpPort(), tun, c.args);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->wait(5s), 2);
    EXPECT_NE(client->stderrText().find(c.stderrHas), std::string::npos) << client->stderrText();
  }
}

}  // namespace
}  // namespace vx::testing
