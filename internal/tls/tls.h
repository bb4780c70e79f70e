// Opt-in TLS for the lanes: contexts, certificate checks, and a TLS stream over a TCP socket
// that the frame readers and writers use like any other Asio stream.
//
// Why not asio::ssl::stream: it keeps two 17 KiB record buffers per connection plus a BIO
// pair, all of it resident for as long as the connection lives, which for 15,000 idle lanes
// is most of a gigabyte. Stream here lets OpenSSL read and write the socket itself (a small
// BIO that sends with MSG_NOSIGNAL), asks OpenSSL to release its record buffers whenever
// they are empty (SSL_MODE_RELEASE_BUFFERS), and waits for readability before it reads, so
// an idle connection costs the SSL object and nothing else.
//
// TLS 1.3 only: both ends are ours, so there is no older peer to accept, and 1.3 has no
// renegotiation and a one-round-trip handshake. A client reconnect offers the last session
// ticket it got (ClientContext keeps it), which skips the certificate and its checks.
//
// Threading: a Stream and its socket belong to one executor, as the socket does anyway.
// The contexts are shared by every connection and every thread (SSL_CTX is thread-safe;
// the client's session slot has its own lock).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/socket.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/common/error.h"

namespace vx::tls {

// A TLS connection starts with a handshake record; a request frame starts with 'U'.
inline constexpr uint8_t kHandshakeRecordType = 0x16;

// A server closes a connection whose peer sends key updates faster than this: each costs a
// key derivation, and a stream of them cost seconds of CPU for nothing. A burst of
// kKeyUpdateBurst is allowed, then kKeyUpdatesPerSecond; no peer of ours sends any.
inline constexpr int kKeyUpdateBurst = 8;
inline constexpr int kKeyUpdatesPerSecond = 4;

// The error a server's read ends with once it has refused the peer's key updates.
Error keyUpdateFloodError();

// The key exchange groups both ends offer, in their order of preference.
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

// SHA-256 of the DER SubjectPublicKeyInfo of a certificate's key, the value that
//   openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform der | sha256sum
// prints.
using Pin = std::array<uint8_t, 32>;

// 64 hex digits, upper or lower case, optionally in pairs separated by ':'.
Result<Pin> parsePin(std::string_view text);
std::string pinText(const Pin& pin);  // 64 lower-case hex digits
Pin pinOf(X509* cert);
// The pin of the first certificate in a PEM file.
Result<Pin> pinOfCertificateFile(const std::string& path);

// A server's failed handshake as its operator reads it, from the error's text: what the
// client's alert or the first bytes say ("the client refused our certificate: unknown CA")
// in place of OpenSSL's reason ("tlsv1 alert unknown ca"). A text it does not know comes
// back unchanged.
std::string handshakeFailureInWords(std::string_view errorText);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The server's certificate chain and key; every TLS connection of the server shares it.
class ServerContext {
 public:
  // certFile: PEM, the server's certificate first, then any intermediates. keyFile: PEM.
  static Result<std::shared_ptr<ServerContext>> load(const std::string& certFile,
                                                     const std::string& keyFile);
  SSL_CTX* native() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};

struct ClientOptions {
  // The name the certificate must carry (a DNS name, or an IP address in text) and, for a
  // DNS name, the server name sent in the handshake. Empty: no name check (pin only).
  std::string serverName;
  // PEM file of the certificates to trust; empty: the system's trust store.
  std::string caFile;
  // The server's key must hash to this. Without caFile the chain, the dates and the name
  // are not checked: the pin alone identifies a self-signed server. With caFile, both.
  std::optional<Pin> pin;
};

// Why a client did not accept a server: the reason of an ErrKind::NotAccepted error that
// a client handshake returned, for a caller that says what to change.
enum class Rejection {
  None,       // no such error
  WrongKey,   // the server's key is not the pinned one
  Untrusted,  // the certificate does not lead to a trusted CA
  WrongName,  // the certificate does not name the server
  Other,      // expired, not yet valid, no certificate, ...
};
// The reason of the NotAccepted error that `e` is or wraps.
Rejection rejectionOf(const Error& e);

class ClientContext {
 public:
  static Result<std::shared_ptr<ClientContext>> make(ClientOptions options);
  // Accepts any server and checks nothing: only for asking whether a peer speaks TLS at
  // all (a handshake, then close_notify), never for a connection that carries anything.
  static Result<std::shared_ptr<ClientContext>> anyServer();
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  SSL_CTX* native() const { return ctx_.get(); }
  const ClientOptions& options() const { return options_; }

  // The newest resumable session the server gave (a reference the caller owns), or null.
  SSL_SESSION* takeSessionRef() const;
  void storeSession(SSL_SESSION* s);  // takes the reference
  bool chainChecked() const { return checksServer_ && (!options_.pin || !options_.caFile.empty()); }
  bool checksServer() const { return checksServer_; }

 private:
  explicit ClientContext(ClientOptions o) : options_(std::move(o)) {}
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  ClientOptions options_;
  bool checksServer_ = true;  // false only for anyServer()
  mutable std::mutex mu_;
  SSL_SESSION* session_ = nullptr;  // guarded by mu_
};

namespace detail {

// One OpenSSL call's outcome: done with n bytes, or wait for the socket, or failed.
enum class Want { Done, Read, Write };
struct Step {
  Want want = Want::Done;
  size_t n = 0;
  std::error_code ec;
};

// The stream's OpenSSL state: the SSL object and, for a client, what the verify callback
// found. It stays at one address for the life of the stream (the callback points to it).
struct Core {
  SslPtr ssl;
  bool client = false;
  // The server's count of the peer's key updates (a token bucket), and whether it has
  // refused them; then every read fails.
  double keyUpdateTokens = kKeyUpdateBurst;
  int64_t keyUpdateRefillNs = 0;
  bool keyUpdatesRefused = false;
  ClientContext* clientCtx = nullptr;
  std::string verifyFailure;  // the callback's own reason, when it refused the server
  long certificateRefused = 0;  // the certificate check's result when it refused the server
};

Result<std::unique_ptr<Core>> newServerCore(const ServerContext& ctx, int fd);
Result<std::unique_ptr<Core>> newClientCore(const ClientContext& ctx, int fd);

Step handshakeStep(Core& c);
Step readStep(Core& c, void* p, size_t n);
Step writeStep(Core& c, const void* p, size_t n);
// The handshake's failure as a readable error: why the server was not accepted, or the
// TLS alert, or the socket error.
Error handshakeError(Core& c, const std::error_code& ec);
// After a client handshake: the pin, looked at once more on the negotiated certificate
// (a resumed session included).
Error checkPeerAfterHandshake(Core& c);
bool hasPending(Core& c);

const std::error_category& category();

}  // namespace detail

// Waits until the socket has a byte to read and returns it without taking it off the
// stream. The peer closing first gives the end-of-stream error; a cancelled wait gives the
// text of asio::error::operation_aborted, which a Deadline turns into a time-out.
template <class Socket>
asio::awaitable<Result<uint8_t>> peekFirstByte(Socket& socket) {
  for (;;) {
    uint8_t b = 0;
    const ssize_t n = ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) co_return b;
    if (n == 0) co_return endOfStreamError();
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return errorFromCode(std::error_code(errno, std::system_category()));
    }
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return errorFromCode(ec);
  }
}

// TLS over a connected TCP socket that the caller keeps owning (its Deadline, its close).
// After handshake() succeeds it is an Asio stream for the frame readers and writers:
// async_read_some, async_write_some, get_executor. The socket must outlive the stream.
template <class Socket>
class Stream {
 public:
  using executor_type = typename Socket::executor_type;
  // OpenSSL holds a whole record, so a frame reader needs no read-ahead buffer of its own.
  static constexpr size_t kFrameReadAhead = 0;

  static Result<Stream> server(const ServerContext& ctx, Socket& socket) {
    auto core = detail::newServerCore(ctx, socket.native_handle());
    if (!core) return core.error();
    return Stream(socket, std::move(core.value()));
  }
  static Result<Stream> client(const ClientContext& ctx, Socket& socket) {
    auto core = detail::newClientCore(ctx, socket.native_handle());
    if (!core) return core.error();
    return Stream(socket, std::move(core.value()));
  }

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  executor_type get_executor() { return socket_->get_executor(); }
  Socket& socket() { return *socket_; }
  bool resumed() const { return SSL_session_reused(core_->ssl.get()) == 1; }
  // The connection's OpenSSL object, for what the stream does not wrap (tests send key
  // updates through it).
  SSL* nativeHandle() const { return core_->ssl.get(); }
  // The peer sent key updates faster than allowed; the stream reads no more.
  bool keyUpdatesRefused() const { return core_->keyUpdatesRefused; }
  // The key exchange group of the handshake (an OpenSSL NID), 0 before it.
  int keyExchangeGroup() const { return SSL_get_negotiated_group(core_->ssl.get()); }

  // Runs the handshake. A client that does not accept the server gets an error saying why
  // (the certificate check that failed, or the pin), and has sent nothing of its own.
  asio::awaitable<Error> handshake() {
    auto [ec, n] = co_await asio::async_compose<decltype(kAsTuple),
                                                void(std::error_code, size_t)>(
        op([](detail::Core& c) { return detail::handshakeStep(c); }, false, false), kAsTuple,
        *socket_);
    (void)n;
    if (ec) co_return detail::handshakeError(*core_, ec);
    if (core_->client) co_return detail::checkPeerAfterHandshake(*core_);
    co_return Error();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer b = first(buffers);
    return asio::async_compose<Token, void(std::error_code, size_t)>(
        op([b](detail::Core& c) { return detail::readStep(c, b.data(), b.size()); },
           b.size() == 0, !detail::hasPending(*core_)),
        token, *socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const asio::const_buffer b = first(buffers);
    return asio::async_compose<Token, void(std::error_code, size_t)>(
        op([b](detail::Core& c) { return detail::writeStep(c, b.data(), b.size()); },
           b.size() == 0, false),
        token, *socket_);
  }

  // As much of `bytes` as the socket takes at once, without waiting: the count written and
  // what stopped the writing (would_block when the socket is full, or when OpenSSL must
  // first read). The rest is to be written next, by a write_some that starts where this
  // stopped; it may come from a copy of the bytes. Any thread may call it, at a moment when
  // the stream's own thread is known to leave the stream alone (no operation of it runs, and
  // none starts before this call has returned).
  struct WriteNow {
    std::error_code ec;
    size_t n = 0;
  };
  WriteNow writeNow(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const detail::Step st = detail::writeStep(*core_, bytes.data() + done, bytes.size() - done);
      if (st.want != detail::Want::Done) return {asio::error::would_block, done};
      if (st.ec) return {st.ec, done};
      done += st.n;
    }
    return {{}, done};
  }

  // Sends close_notify if the socket takes it at once; never waits. The caller closes the
  // socket after.
  void closeNotify() { SSL_shutdown(core_->ssl.get()); }

 private:
  Stream(Socket& s, std::unique_ptr<detail::Core> c) : socket_(&s), core_(std::move(c)) {}

  template <class Buffers>
  static auto first(const Buffers& buffers) {
    return *asio::buffer_sequence_begin(buffers);
  }

  // One OpenSSL operation driven to completion: call it, wait for the socket as it asks,
  // call it again. waitFirst: wait for readability before the first call (an idle read
  // must not make OpenSSL allocate a record buffer just to find nothing there).
  template <class Fn>
  struct Op {
    Stream* self;
    Fn fn;
    bool empty;
    bool waitFirst;
    template <class Self>
    void operator()(Self& s, std::error_code ec = {}) {
      if (ec) return s.complete(ec, 0);
      if (empty) return s.complete(std::error_code(), 0);
      if (waitFirst) {
        waitFirst = false;
        return self->socket_->async_wait(asio::socket_base::wait_read, std::move(s));
      }
      const detail::Step st = fn(*self->core_);
      switch (st.want) {
        case detail::Want::Done:
          return s.complete(st.ec, st.n);
        case detail::Want::Read:
          return self->socket_->async_wait(asio::socket_base::wait_read, std::move(s));
        case detail::Want::Write:
          return self->socket_->async_wait(asio::socket_base::wait_write, std::move(s));
      }
    }
  };

  template <class Fn>
  Op<Fn> op(Fn fn, bool empty, bool waitFirst) {
    return Op<Fn>{this, std::move(fn), empty, waitFirst};
  }

  static constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

  Socket* socket_;
  std::unique_ptr<detail::Core> core_;
};

}  // namespace vx::tls
