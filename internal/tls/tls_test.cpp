#include "internal/tls/tls.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "internal/protocol/deadline.h"
#include "internal/protocol/frame.h"
#include "internal/tls/test_certs.h"

namespace vx::tls {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::CertSpec;
using testing::KeyedCert;
using testing::TestCa;
using testing::writeFile;
using Bytes = std::vector<uint8_t>;

constexpr auto kRunLimit = std::chrono::seconds(10);

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-tls-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One loopback listener, and the coroutines of a case run to the end (or the limit).
class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  template <class Fn>
  void spawn(Fn fn) {
    asio::co_spawn(io_, std::move(fn), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run() {
    io_.run_for(kRunLimit);
    ASSERT_TRUE(io_.stopped()) << "the case did not finish in time";
  }

  asio::awaitable<tcp::socket> dial() {
    tcp::socket s(io_);
    co_await s.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
    co_return s;
  }

  std::shared_ptr<ServerContext> server(const KeyedCert& kc) {
    auto sc = ServerContext::load(writeFile(dir_.path(), "cert.pem", kc.certPem),
                                  writeFile(dir_.path(), "key.pem", kc.keyPem));
    EXPECT_TRUE(sc.ok()) << sc.error().message();
    return sc.ok() ? sc.value() : nullptr;
  }

  struct Outcome {
    Error client;
    Error server;
    bool resumed = false;
    int group = 0;
  };

  // One connection: both handshakes, then one frame each way so that the client takes in
  // the session ticket the server sends after its handshake.
  Outcome connectOnce(const ServerContext& sc, const ClientContext& cc) {
    Outcome out;
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      auto st = Stream<tcp::socket>::server(sc, s);
      if (!st) {
        out.server = st.error();
        co_return;
      }
      out.server = co_await st->handshake();
      if (out.server) co_return;
      protocol::FrameReader r;
      auto f = co_await r.readRequest(*st);
      if (!f) {
        out.server = f.error();
        co_return;
      }
      out.server = co_await protocol::WriteResponseFrame(*st, f->requestID, f->payload);
    });
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await dial();
      auto st = Stream<tcp::socket>::client(cc, s);
      if (!st) {
        out.client = st.error();
        co_return;
      }
      out.client = co_await st->handshake();
      if (out.client) co_return;
      out.resumed = st->resumed();
      out.group = st->keyExchangeGroup();
      const Bytes hello = {'h', 'i'};
      out.client = co_await protocol::WriteRequestFrame(*st, 7, hello);
      if (out.client) co_return;
      protocol::FrameReader r;
      auto f = co_await r.readResponse(*st);
      if (!f) {
        out.client = f.error();
      } else if (f->requestID != 7 || f->payload != hello) {
        out.client = Error::make("echo differs");
      }
    });
    run();
    io_.restart();
    return out;
  }

  std::shared_ptr<ClientContext> client(ClientOptions o) {
    auto cc = ClientContext::make(std::move(o));
    EXPECT_TRUE(cc.ok()) << cc.error().message();
    return cc.ok() ? cc.value() : nullptr;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  TempDir dir_;
};

// Which servers a client accepts, and what it says when it does not.
TEST_F(TlsTest, ServerVerification) {
  const TestCa ca;
  const TestCa otherCa("another CA");
  const std::string caFile = writeFile(dir_.path(), "ca.pem", ca.certPem());
  const std::string otherCaFile = writeFile(dir_.path(), "other-ca.pem", otherCa.certPem());
  const KeyedCert good = ca.issue(CertSpec{});
  CertSpec expiredSpec;
  expiredSpec.notBeforeDays = -30;
  expiredSpec.notAfterDays = -1;
  const KeyedCert expired = ca.issue(expiredSpec);
  CertSpec otherName;
  otherName.dnsNames = {"vpn.example"};
  otherName.ipAddresses = {};
  const KeyedCert named = ca.issue(otherName);
  const KeyedCert self = selfSigned(CertSpec{});
  const KeyedCert selfExpired = selfSigned(expiredSpec);
  const Pin selfPin = pinOfCertificateFile(writeFile(dir_.path(), "self.pem", self.certPem)).value();
  const Pin goodPin = pinOfCertificateFile(writeFile(dir_.path(), "good.pem", good.certPem)).value();
  Pin wrongPin = selfPin;
  wrongPin[0] ^= 1;

  struct Case {
    const char* what;
    const KeyedCert* cert;
    ClientOptions options;
    const char* wantError;  // nullptr: accepted
    const char* serverWords = "";  // what the server's line says of a refusal
    Rejection why = Rejection::None;
  };
  const std::vector<Case> cases = {
      {"CA and DNS name", &good, {"localhost", caFile, {}}, nullptr},
      {"CA and IP address", &good, {"127.0.0.1", caFile, {}}, nullptr},
      {"wrong CA", &good, {"localhost", otherCaFile, {}}, "unable to get local issuer certificate",
       "the client refused our certificate: unknown CA", Rejection::Untrusted},
      {"wrong name", &named, {"localhost", caFile, {}}, "hostname mismatch",
       "does not carry the name or address the client asked for", Rejection::WrongName},
      {"wrong IP address", &good, {"127.0.0.2", caFile, {}}, "IP address mismatch",
       "does not carry the name or address the client asked for", Rejection::WrongName},
      {"expired", &expired, {"localhost", caFile, {}}, "certificate has expired",
       "the client refused our certificate: it has expired", Rejection::Other},
      {"self-signed without pin or CA", &self, {"localhost", "", {}}, "not accepted",
       "a self-signed server needs --tls-pin on the client", Rejection::Untrusted},
      {"pin alone, self-signed", &self, {"localhost", "", selfPin}, nullptr},
      {"pin alone, no name", &self, {"", "", selfPin}, nullptr},
      {"pin alone ignores the name and dates", &selfExpired,
       {"elsewhere.example", "", pinOfCertificateFile(writeFile(dir_.path(), "se.pem",
                                                                selfExpired.certPem))
                                     .value()},
       nullptr},
      {"wrong pin", &self, {"localhost", "", wrongPin}, "does not match the pinned key",
       "the server's key is not the one its --tls-pin names", Rejection::WrongKey},
      {"pin and CA, both right", &good, {"localhost", caFile, goodPin}, nullptr},
      {"pin and CA, pin wrong", &good, {"localhost", caFile, wrongPin},
       "does not match the pinned key", "the server's key is not the one its --tls-pin names",
       Rejection::WrongKey},
      {"pin and CA, CA wrong", &good, {"localhost", otherCaFile, goodPin},
       "unable to get local issuer certificate", "unknown CA", Rejection::Untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sc = server(*c.cert);
    auto cc = client(c.options);
    ASSERT_TRUE(sc && cc);
    const Outcome out = connectOnce(*sc, *cc);
    if (c.wantError == nullptr) {
      EXPECT_FALSE(out.client) << out.client.message();
      EXPECT_FALSE(out.server) << out.server.message();
    } else {
      ASSERT_TRUE(out.client);
      EXPECT_NE(out.client.message().find(c.wantError), std::string::npos)
          << out.client.message();
      EXPECT_TRUE(out.server) << "the server went on with a client that refused it";
      // And the server's operator reads why.
      EXPECT_NE(handshakeFailureInWords(out.server.message()).find(c.serverWords),
                std::string::npos)
          << out.server.message();
      // A refusal is no transport failure, also when a caller wrapped it.
      EXPECT_TRUE(out.client.is(ErrKind::NotAccepted)) << out.client.message();
      EXPECT_EQ(rejectionOf(Error::wrap("127.0.0.1:53: ", out.client)), c.why);
    }
  }
  // Errors of the transport and of a broken handshake are no refusals.
  EXPECT_EQ(rejectionOf(Error::make("TLS handshake: the peer closed the connection")), Rejection::None);
  EXPECT_EQ(rejectionOf(Error::make("TLS: the server's key (sha256 0)")), Rejection::None);
  EXPECT_EQ(rejectionOf(Error()), Rejection::None);
}

// The context that accepts any server completes a handshake with a server no check would
// accept, and still fails against a peer that does not speak TLS.
TEST_F(TlsTest, AnyServerContextOnlyAsksWhetherThePeerSpeaksTLS) {
  CertSpec elsewhere;
  elsewhere.dnsNames = {"elsewhere.example"};
  elsewhere.ipAddresses = {};
  elsewhere.notBeforeDays = -30;
  elsewhere.notAfterDays = -1;
  auto sc = server(selfSigned(elsewhere));
  auto any = ClientContext::anyServer();
  ASSERT_TRUE(sc && any.ok()) << (any.ok() ? "" : any.error().message());
  const Outcome out = connectOnce(*sc, **any);
  EXPECT_FALSE(out.client) << out.client.message();
  EXPECT_FALSE(out.server) << out.server.message();

  Error plain;
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    uint8_t b = 0;
    co_await asio::async_read(s, asio::buffer(&b, 1), asio::use_awaitable);
    s.close();  // a base server reads a bad frame header and closes
  });
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await dial();
    auto st = Stream<tcp::socket>::client(**any, s);
    // Two statements, not one ?: with a co_await in an arm: g++ 12 mishandles its temporaries.
    if (!st) {
      plain = st.error();
      co_return;
    }
    plain = co_await st->handshake();
  });
  run();
  EXPECT_TRUE(plain);
  EXPECT_FALSE(plain.is(ErrKind::NotAccepted)) << plain.message();
}

// The certificate of a PEM text in DER, and a PEM key encrypted with a passphrase: the forms
// an operator may be handed in place of the ones the server reads.
std::string derOf(const std::string& certPem) {
  BIO* in = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int n = x != nullptr ? i2d_X509(x, &der) : -1;
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), size_t(n)) : "";
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::string encryptedKeyOf(const std::string& keyPem) {
  BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "a passphrase";
  if (k != nullptr) {
    PEM_write_bio_PKCS8PrivateKey(out, k, EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string text(data, size_t(n > 0 ? n : 0));
  BIO_free(out);
  EVP_PKEY_free(k);
  return text;
}

TEST_F(TlsTest, ContextErrorsAreClear) {
  const KeyedCert a = selfSigned(CertSpec{});
  const KeyedCert b = selfSigned(CertSpec{});
  const std::string certA = writeFile(dir_.path(), "a.pem", a.certPem);
  const std::string keyA = writeFile(dir_.path(), "a.key", a.keyPem);
  const std::string keyB = writeFile(dir_.path(), "b.key", b.keyPem);
  const std::string junk = writeFile(dir_.path(), "junk.pem", "not a certificate\n");
  const std::string empty = writeFile(dir_.path(), "empty.pem", "");
  const std::string der = writeFile(dir_.path(), "a.der", derOf(a.certPem));
  const std::string encrypted = writeFile(dir_.path(), "enc.key", encryptedKeyOf(a.keyPem));
  ASSERT_NE(encryptedKeyOf(a.keyPem).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  const std::string missing = dir_.path() + "/missing.pem";
  const std::string noCert = ": no PEM certificate in it (a \"-----BEGIN CERTIFICATE-----\" block)";
  const std::string noKey = ": no PEM private key in it (a \"-----BEGIN ... PRIVATE KEY-----\" block)";
  struct Case {
    const char* name;
    std::string cert, key, want;
  };
  for (const Case& c : std::vector<Case>{
           {"no certificate file", missing, keyB,
            "load TLS certificate " + missing + ": No such file or directory"},
           {"junk for the certificate", junk, keyB, "load TLS certificate " + junk + noCert},
           {"a DER certificate", der, keyA, "load TLS certificate " + der + noCert},
           {"the key given as the certificate", keyA, certA, "load TLS certificate " + keyA + noCert},
           {"a directory for the certificate", dir_.path(), keyA,
            "load TLS certificate " + dir_.path() + ": it is a directory, not a file"},
           {"no key file", certA, missing, "load TLS key " + missing + ": No such file or directory"},
           {"the certificate given as the key", certA, certA, "load TLS key " + certA + noKey},
           {"an empty key file", certA, empty, "load TLS key " + empty + noKey},
           // Asked for, OpenSSL would read a passphrase from the terminal and hold the start.
           {"an encrypted key", certA, encrypted,
            "load TLS key " + encrypted + ": it is encrypted, and the server takes no passphrase; "
            "write it without one (openssl pkey -in " + encrypted + " -out NEWFILE)"},
           {"another certificate's key", certA, keyB,
            "TLS key " + keyB + " does not belong to certificate " + certA},
       }) {
    SCOPED_TRACE(c.name);
    auto sc = ServerContext::load(c.cert, c.key);
    ASSERT_FALSE(sc.ok());
    EXPECT_EQ(sc.error().message(), c.want);
  }
  for (const std::string& f : {junk, der, keyA}) {
    const Result<Pin> pin = pinOfCertificateFile(f);
    ASSERT_FALSE(pin.ok()) << f;
    EXPECT_EQ(pin.error().message(), "read certificate " + f + noCert);
  }
  auto cc = ClientContext::make({"localhost", missing, {}});
  ASSERT_FALSE(cc.ok());
  EXPECT_NE(cc.error().message().find("load TLS CA file " + missing), std::string::npos);
  auto nameless = ClientContext::make({"", "", {}});
  ASSERT_FALSE(nameless.ok());
  EXPECT_NE(nameless.error().message().find("server's name"), std::string::npos);
}

// A pinned self-signed server: its certificate's chain fails the check the pin replaces,
// and OpenSSL keeps that result in the session. A later handshake that offers the session
// and is cut by the path is a transport failure, not a server refused.
TEST_F(TlsTest, ACutHandshakeIsNoRefusalAfterAPinnedOne) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto sc = server(self);
  auto cc = client({"localhost", "", pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value()});
  ASSERT_TRUE(sc && cc);
  const Outcome first = connectOnce(*sc, *cc);
  ASSERT_FALSE(first.client) << first.client.message();
  Error cut;
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    uint8_t hello[64];
    co_await asio::async_read(s, asio::buffer(hello), asio::use_awaitable);
    s.close();  // the path resets the connection during the handshake
  });
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await dial();
    auto st = Stream<tcp::socket>::client(*cc, s);
    // Two statements, not one ?: with a co_await in an arm: g++ 12 mishandles its temporaries.
    if (!st) {
      cut = st.error();
      co_return;
    }
    cut = co_await st->handshake();
  });
  run();
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut.is(ErrKind::NotAccepted)) << cut.message();
  EXPECT_EQ(cut.message().find("not accepted"), std::string::npos) << cut.message();
}

// A reconnect offers the ticket of the last connection; the server takes it back.
TEST_F(TlsTest, ReconnectResumesTheSession) {
  const TestCa ca;
  auto sc = server(ca.issue(CertSpec{}));
  auto cc = client({"localhost", writeFile(dir_.path(), "ca.pem", ca.certPem()), {}});
  const Outcome first = connectOnce(*sc, *cc);
  ASSERT_FALSE(first.client) << first.client.message();
  EXPECT_FALSE(first.resumed);
  for (int i = 0; i < 3; ++i) {
    const Outcome again = connectOnce(*sc, *cc);
    ASSERT_FALSE(again.client) << again.client.message();
    EXPECT_TRUE(again.resumed) << "reconnect " << i;
  }
  // Another client context has no ticket; another server (another ticket key) refuses the
  // old one and the handshake falls back to a full one.
  auto fresh = client({"localhost", writeFile(dir_.path(), "ca.pem", ca.certPem()), {}});
  EXPECT_FALSE(connectOnce(*sc, *fresh).resumed);
  auto sc2 = server(ca.issue(CertSpec{}));
  const Outcome moved = connectOnce(*sc2, *cc);
  EXPECT_FALSE(moved.client) << moved.client.message();
  EXPECT_FALSE(moved.resumed);
}

// Both ends agree on X25519 whatever order the machine's OpenSSL settings give, and a
// resumed session makes its new key the same way.
TEST_F(TlsTest, KeyExchangeIsX25519) {
  const TestCa ca;
  auto sc = server(ca.issue(CertSpec{}));
  auto cc = client({"localhost", writeFile(dir_.path(), "ca.pem", ca.certPem()), {}});
  for (int i = 0; i < 2; ++i) {
    const Outcome o = connectOnce(*sc, *cc);
    ASSERT_FALSE(o.client) << o.client.message();
    EXPECT_EQ(o.resumed, i == 1);
    EXPECT_EQ(o.group, NID_X25519) << OBJ_nid2sn(o.group);
  }
}

// A resumed session is still held to the pin.
TEST_F(TlsTest, ResumedSessionKeepsThePin) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto sc = server(self);
  const Pin pin = pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value();
  auto cc = client({"localhost", "", pin});
  ASSERT_FALSE(connectOnce(*sc, *cc).client);
  const Outcome again = connectOnce(*sc, *cc);
  EXPECT_FALSE(again.client) << again.client.message();
  EXPECT_TRUE(again.resumed);
}

// Frames of every size cross the stream whole and in order, both ways at once, including
// ones larger than a TLS record and than a socket buffer.
TEST_F(TlsTest, FramesCrossTheStream) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto sc = server(self);
  auto cc = client({"", "", pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value()});
  std::vector<Bytes> payloads;
  for (size_t n : {size_t(0), size_t(1), size_t(1500), size_t(16384), size_t(16385),
                   size_t(300000), size_t(65535)}) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + n);
    payloads.push_back(b);
  }
  std::vector<Bytes> echoed;
  Error serverErr, clientErr;
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    auto st = Stream<tcp::socket>::server(*sc, s);
    if ((serverErr = co_await st->handshake())) co_return;
    protocol::FrameReader r;
    for (;;) {
      auto f = co_await r.readRequest(*st);
      if (!f) {
        if (!f.error().is(ErrKind::EndOfStream)) serverErr = f.error();
        co_return;
      }
      // What the server reads is the payload as sent, not a scrambled form of it.
      if (f->requestID < payloads.size()) {
        EXPECT_EQ(f->payload, payloads[f->requestID]);
      }
      if ((serverErr = co_await protocol::WriteResponseFrame(*st, f->requestID, f->payload))) {
        co_return;
      }
    }
  });
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await dial();
    auto st = Stream<tcp::socket>::client(*cc, s);
    if ((clientErr = co_await st->handshake())) co_return;
    // All requests go out before the first response is read: both directions are busy.
    for (size_t i = 0; i < payloads.size(); ++i) {
      if ((clientErr = co_await protocol::WriteRequestFrame(*st, uint32_t(i), payloads[i]))) {
        co_return;
      }
    }
    protocol::FrameReader r;
    for (size_t i = 0; i < payloads.size(); ++i) {
      auto f = co_await r.readResponse(*st);
      if (!f) {
        clientErr = f.error();
        co_return;
      }
      EXPECT_EQ(f->requestID, i);
      echoed.push_back(std::move(f->payload));
    }
    st->closeNotify();
    s.shutdown(tcp::socket::shutdown_send);
  });
  run();
  EXPECT_FALSE(serverErr) << serverErr.message();
  EXPECT_FALSE(clientErr) << clientErr.message();
  EXPECT_EQ(echoed, payloads);
}

// writeNow takes what the socket takes at once and stops there without waiting; a write of
// the rest from another buffer (a copy, as the connection that finishes a reply another
// thread began makes it) then completes the stream: OpenSSL's record cut short by the full
// socket is finished first, and the peer reads every byte in order.
TEST_F(TlsTest, WriteNowStopsAtAFullSocketAndTheRestFollowsFromACopy) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto sc = server(self);
  auto cc = client({"", "", pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value()});
  Bytes sent(300000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 13 + i / 251);
  Error serverErr, clientErr;
  Stream<tcp::socket>::WriteNow first;
  Bytes received;
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
    s.set_option(asio::socket_base::send_buffer_size(4096));
    auto st = Stream<tcp::socket>::server(*sc, s);
    if ((serverErr = co_await st->handshake())) co_return;
    // The client's read is pending, but nothing runs it until this coroutine waits.
    first = st->writeNow(sent);
    const Bytes rest(sent.begin() + static_cast<std::ptrdiff_t>(first.n), sent.end());
    serverErr = co_await protocol::writeAll(*st, rest);
    // Held open until the client has read everything and closed.
    co_await s.async_wait(tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  });
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s(io_);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await s.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
    auto st = Stream<tcp::socket>::client(*cc, s);
    if ((clientErr = co_await st->handshake())) co_return;
    received.resize(sent.size());
    auto [ec, n] = co_await asio::async_read(*st, asio::buffer(received),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) clientErr = errorFromCode(ec);
    received.resize(n);
    s.close();
  });
  run();
  EXPECT_FALSE(serverErr) << serverErr.message();
  EXPECT_FALSE(clientErr) << clientErr.message();
  EXPECT_EQ(first.ec, asio::error::would_block);
  EXPECT_LT(first.n, sent.size());
  EXPECT_TRUE(received == sent) << "received " << received.size() << " bytes";
}

// How a TLS stream ends, as the frame readers see it: between frames it is the end of the
// stream (with or without close_notify), inside a frame it is a cut frame, and a reset is
// the socket's error.
TEST_F(TlsTest, EndOfStream) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto sc = server(self);
  auto cc = client({"", "", pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value()});
  enum class End { CloseNotify, Close, HalfFrame, Reset };
  struct Case {
    const char* what;
    End end;
    std::function<bool(const Error&)> expect;
  };
  const std::vector<Case> cases = {
      {"close_notify", End::CloseNotify, [](const Error& e) { return e.is(ErrKind::EndOfStream); }},
      {"close without close_notify", End::Close,
       [](const Error& e) { return e.is(ErrKind::EndOfStream); }},
      {"close inside a frame", End::HalfFrame,
       [](const Error& e) { return e.message() == "unexpected EOF"; }},
      {"reset", End::Reset,
       [](const Error& e) { return e && !e.is(ErrKind::EndOfStream) && e.message() != "unexpected EOF"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error got;
    int frames = 0;
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      auto st = Stream<tcp::socket>::server(*sc, s);
      if ((got = co_await st->handshake())) co_return;
      protocol::FrameReader r;
      for (;;) {
        auto f = co_await r.readRequest(*st);
        if (!f) {
          got = f.error();
          co_return;
        }
        ++frames;
        // An answer, so that the client ends only after this frame is surely taken.
        if ((got = co_await protocol::WriteResponseFrame(*st, f->requestID, {}))) co_return;
      }
    });
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await dial();
      auto st = Stream<tcp::socket>::client(*cc, s);
      if (Error e = co_await st->handshake()) co_return;
      const Bytes payload(100, 'x');
      co_await protocol::WriteRequestFrame(*st, 1, payload);
      protocol::FrameReader r;
      if (!(co_await r.readResponse(*st))) co_return;
      if (c.end == End::HalfFrame) {
        // A frame that announces 100 bytes, and its header with 10 of them.
        const Bytes whole = protocol::EncodeRequestFrame(2, payload).value();
        co_await asio::async_write(*st, asio::buffer(whole.data(), protocol::kRequestHeaderSize + 10),
                                   asio::use_awaitable);
      }
      if (c.end == End::CloseNotify) st->closeNotify();
      if (c.end == End::Reset) s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    });
    run();
    io_.restart();
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(c.expect(got)) << got.message();
  }
}

// A handshake that the server never answers ends at the caller's deadline.
TEST_F(TlsTest, HandshakeEndsAtTheDeadline) {
  auto cc = client({"localhost", "", Pin{}});
  Error got;
  bool expired = false;
  tcp::socket held(io_);
  spawn([&]() -> asio::awaitable<void> {
    held = co_await acceptor_.async_accept(asio::use_awaitable);  // accepted, never answered
  });
  spawn([&]() -> asio::awaitable<void> {
    tcp::socket s = co_await dial();
    protocol::Deadline<tcp::socket> dl(s);
    dl.expiresAfter(std::chrono::milliseconds(200));
    auto st = Stream<tcp::socket>::client(*cc, s);
    got = co_await st->handshake();
    expired = dl.expired();
    dl.clear();
  });
  run();
  EXPECT_TRUE(got);
  EXPECT_TRUE(expired) << got.message();
}

// The first byte tells a TLS client from a base one, and stays on the stream.
TEST_F(TlsTest, PeekFirstByte) {
  const KeyedCert self = selfSigned(CertSpec{});
  auto cc = client({"", "", pinOfCertificateFile(writeFile(dir_.path(), "s.pem", self.certPem)).value()});
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(tcp::socket&)> send;
    std::optional<uint8_t> want;  // nullopt: the end of the stream
  };
  const std::vector<Case> cases = {
      {"base client",
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await asio::async_write(s, asio::buffer(std::string("UP\0\0rest", 8)),
                                    asio::use_awaitable);
       },
       uint8_t('U')},
      {"TLS client",
       [&](tcp::socket& s) -> asio::awaitable<void> {
         auto st = Stream<tcp::socket>::client(*cc, s);
         // Only the ClientHello goes out: nobody answers, the deadline below ends it.
         protocol::Deadline<tcp::socket> dl(s);
         dl.expiresAfter(std::chrono::milliseconds(300));
         co_await st->handshake();
         dl.clear();
       },
       kHandshakeRecordType},
      {"closed at once", [](tcp::socket&) -> asio::awaitable<void> { co_return; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<uint8_t> got = Error::make("not run");
    uint8_t again = 0;
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      got = co_await peekFirstByte(s);
      if (got.ok()) {
        // Still there for whoever reads next.
        co_await s.async_read_some(asio::buffer(&again, 1), asio::use_awaitable);
      }
    });
    spawn([&]() -> asio::awaitable<void> {
      tcp::socket s = co_await dial();
      co_await c.send(s);
      s.close();
    });
    run();
    io_.restart();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), *c.want);
      EXPECT_EQ(again, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrKind::EndOfStream));
    }
  }
}

TEST(PinTest, ParseAndPrint) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = hex;
  for (char& ch : upper) ch = char(std::toupper(ch));
  for (const std::string& ok : {hex, colons, upper}) {
    auto p = parsePin(ok);
    ASSERT_TRUE(p.ok()) << ok;
    EXPECT_EQ(pinText(p.value()), hex);
  }
  for (const std::string& bad : {std::string(""), hex.substr(2), hex + "00", hex.substr(1) + "g",
                                hex.substr(0, 63), colons + ":", ":" + colons,
                                "sha256:" + hex}) {
    auto p = parsePin(bad);
    EXPECT_FALSE(p.ok()) << bad;
    if (!p.ok()) {
      EXPECT_NE(p.error().message().find("64 hex digits"), std::string::npos);
    }
  }
}

// The texts a server's failed handshake may have, in words; anything else as it is.
TEST(HandshakeWords, OpenSSLReasonsAndOurOwnTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"TLS handshake: tlsv1 alert unknown ca", "the client refused our certificate: unknown CA"},
      {"TLS handshake: sslv3 alert certificate unknown",
       "the client refused our certificate (certificate unknown"},
      {"TLS handshake: tlsv1 alert protocol version", "the client does not speak TLS 1.3"},
      {"TLS handshake: unsupported protocol", "the client does not offer TLS 1.3"},
      {"TLS handshake: no shared cipher", "the client offers no cipher the server accepts"},
      {"TLS handshake: http request", "an HTTP request, not a TLS handshake"},
      {"TLS handshake: wrong version number", "not a TLS handshake"},
      {"TLS handshake: the peer closed the connection",
       "the client closed the connection during the handshake"},
      {"i/o timeout", "the handshake did not finish in time"},
      {"Connection reset by peer", "the client reset the connection during the handshake"},
      {"TLS handshake: record layer failure", "TLS handshake: record layer failure"},
  };
  for (const auto& [text, words] : cases) {
    EXPECT_EQ(handshakeFailureInWords(text).rfind(words, 0), 0u)
        << text << " -> " << handshakeFailureInWords(text);
  }
}

// The pin is what the two documented openssl commands print for the certificate.
TEST(PinTest, MatchesTheOpenSSLCommands) {
  TempDir dir;
  const KeyedCert self = selfSigned(CertSpec{});
  const std::string cert = writeFile(dir.path(), "cert.pem", self.certPem);
  const std::string cmd = "openssl x509 -in " + cert +
                          " -pubkey -noout | openssl pkey -pubin -outform der | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(::pclose(p), 0) << "openssl is needed (scripts/deps.sh installs it)";
  const std::string out(buf, n);
  ASSERT_GE(out.size(), 64u);
  EXPECT_EQ(out.substr(0, 64), pinText(pinOfCertificateFile(cert).value()));
}

}  // namespace
}  // namespace vx::tls
