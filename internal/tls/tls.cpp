#include "internal/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vx::tls {

namespace {

// The first queued OpenSSL error as text, and the queue emptied.
std::string takeOpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
#ifdef ERR_SYSTEM_ERROR
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(int(ERR_GET_REASON(e)));
#endif
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed": the reason is what a user reads.
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(buf);
}

// Why a PEM file gave nothing, in words where OpenSSL's are its own ("no start line",
// "unsupported"): a DER file, an empty one, a certificate given as the key or the key as the
// certificate, a directory. `what` names the block that was wanted. Empties the queue.
std::string pemFailure(const std::string& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ERR_clear_error();
    return "it is a directory, not a file";
  }
  const unsigned long e = ERR_peek_error();
  bool none = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
#ifdef ERR_LIB_OSSL_DECODER
  // What OpenSSL 3 says of a key file in which it found no key it can read.
  none = none || (ERR_GET_LIB(e) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(e) == ERR_R_UNSUPPORTED);
#endif
  if (!none) return takeOpenSSLError();
  ERR_clear_error();
  return std::string("no PEM ") + what + " in it (a \"-----BEGIN " +
         (std::strcmp(what, "certificate") == 0 ? "CERTIFICATE" : "... PRIVATE KEY") +
         "-----\" block)";
}

// The passphrase callback of the server's key: there is no passphrase to give, and OpenSSL
// must not ask for one on the terminal, which would hold the start-up until someone typed.
int noPassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ev));
    return reason ? std::string(reason) : std::string("TLS error");
  }
};

// The socket BIO: OpenSSL reads and writes the descriptor itself, without blocking, and
// never raises SIGPIPE (the client library may live in a process that does not ignore it).
struct BioState {
  int fd = -1;
  bool eof = false;
  bool refused = false;  // the connection is being closed: nothing more is read
  int lastErrno = 0;  // of the last failed call; OpenSSL may change errno after it
};

int bioWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  const ssize_t r = ::send(st->fd, p, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r >= 0) return int(r);
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (st->refused) {
    st->lastErrno = ECONNABORTED;
    return -1;
  }
  const ssize_t r = ::recv(st->fd, p, size_t(n), MSG_DONTWAIT);
  if (r > 0) return int(r);
  if (r == 0) {
    st->eof = true;
    return 0;
  }
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_data(b, new BioState);
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexlor socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    BIO_meth_set_destroy(bm, bioDestroy);
    return bm;
  }();
  return m;
}

int coreIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

detail::Core* coreOf(SSL* ssl) { return static_cast<detail::Core*>(SSL_get_ex_data(ssl, coreIndex())); }

class LimitCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls limit"; }
  std::string message(int) const override { return "too many TLS key updates"; }
};
const std::error_category& limitCategory() {
  static const LimitCategory c;
  return c;
}

// Every message the server receives passes here; a key update takes a token, and one that
// finds none makes the socket BIO refuse every further read, so OpenSSL stops at the next
// record instead of working through all that are queued.
void serverMessageCallback(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl,
                           void*) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len < 1 ||
      static_cast<const uint8_t*>(buf)[0] != SSL3_MT_KEY_UPDATE) {
    return;
  }
  detail::Core* c = coreOf(ssl);
  if (c == nullptr || c->keyUpdatesRefused) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (c->keyUpdateRefillNs != 0) {
    c->keyUpdateTokens = std::min<double>(
        kKeyUpdateBurst,
        c->keyUpdateTokens + double(now - c->keyUpdateRefillNs) * 1e-9 * kKeyUpdatesPerSecond);
  }
  c->keyUpdateRefillNs = now;
  if (c->keyUpdateTokens >= 1) {
    c->keyUpdateTokens -= 1;
    return;
  }
  c->keyUpdatesRefused = true;
  if (auto* st = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl)))) st->refused = true;
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Settings both ends share: TLS 1.3 only; OpenSSL's record buffers freed whenever empty;
// writes that may end early and be retried from a moved buffer, as an Asio write_some may;
// the peer closing without close_notify is the end of the stream (the frames carry their
// own lengths, so a cut is seen as a cut frame).
Error commonSetup(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error::make("TLS 1.3 is not available: " + takeOpenSSLError());
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The key exchange: X25519 first. The machine's OpenSSL settings may put P-384 first,
  // whose generic code with its peer-key check costs ten times as much a handshake (a
  // reconnect storm after a server restart pays it 15,000 times); the NIST curves stay
  // accepted for a peer that offers only those.
  if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1) {
    return Error::make("TLS key exchange groups: " + takeOpenSSLError());
  }
  return Error();
}

// What the client says of a server it does not accept, each text made in one place so that
// rejectionOf() can tell them apart.
constexpr const char* kKeyNotPinned = "the server's key (sha256 ";
std::string keyNotPinned(const Pin& got, const Pin& pinned) {
  return kKeyNotPinned + pinText(got) + ") does not match the pinned key (sha256 " +
         pinText(pinned) + ")";
}
Error certificateNotAccepted(long verifyResult) {
  return Error::make(std::string("TLS: the server's certificate is not accepted: ") +
                         X509_verify_cert_error_string(verifyResult),
                     ErrKind::NotAccepted);
}
// The certificate check's results that say more than "not accepted"; any other is Other.
constexpr std::pair<long, Rejection> kVerifyResults[] = {
    {X509_V_ERR_HOSTNAME_MISMATCH, Rejection::WrongName},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, Rejection::WrongName},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, Rejection::Untrusted},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, Rejection::Untrusted},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, Rejection::Untrusted},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Rejection::Untrusted},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, Rejection::Untrusted},
    {X509_V_ERR_CERT_UNTRUSTED, Rejection::Untrusted},
};

int verifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  detail::Core* c = ssl ? coreOf(ssl) : nullptr;
  if (c == nullptr || c->clientCtx == nullptr) return 0;
  const ClientOptions& o = c->clientCtx->options();
  if (!o.pin) {
    // Only a refusal here says that the certificate was not accepted: the result OpenSSL
    // keeps may hold an error the check let pass (a pinned self-signed key), also in a
    // resumed session whose handshake then failed for another reason.
    if (!ok && c->certificateRefused == X509_V_OK) c->certificateRefused = X509_STORE_CTX_get_error(store);
    return ok;
  }
  const bool chain = c->clientCtx->chainChecked();
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const Pin got = pinOf(cert);
    if (got != *o.pin) {
      c->verifyFailure = keyNotPinned(got, *o.pin);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  if (!chain) return 1;
  if (!ok && c->certificateRefused == X509_V_OK) c->certificateRefused = X509_STORE_CTX_get_error(store);
  return ok;
}

int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  detail::Core* c = coreOf(ssl);
  if (c == nullptr || c->clientCtx == nullptr) return 0;
  // A copy: OpenSSL marks the connection's own session unresumable when the connection
  // ends without close_notify, as lanes that are cut or reset do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) c->clientCtx->storeSession(copy);
  return 0;
}

std::error_code codeFromSslError(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      if (e != 0) return std::error_code(int(e), detail::category());
      auto* st = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl)));
      if (st != nullptr && st->lastErrno != 0 && !st->eof) {
        return std::error_code(st->lastErrno, std::system_category());
      }
      return asio::error::eof;
    }
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      return std::error_code(int(e), detail::category());
    }
    default:
      return std::error_code(EPROTO, std::system_category());
  }
}

detail::Step stepFrom(detail::Core& c, int ret, size_t n) {
  if (ret > 0) return {detail::Want::Done, n, {}};
  switch (SSL_get_error(c.ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      return {detail::Want::Read, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {detail::Want::Write, 0, {}};
    default:
      return {detail::Want::Done, 0, codeFromSslError(c.ssl.get(), ret)};
  }
}

Result<std::unique_ptr<detail::Core>> newCore(SSL_CTX* ctx, int fd) {
  auto core = std::make_unique<detail::Core>();
  core->ssl.reset(SSL_new(ctx));
  if (!core->ssl) return Error::make("new TLS connection: " + takeOpenSSLError());
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return Error::make("new TLS connection: " + takeOpenSSLError());
  static_cast<BioState*>(BIO_get_data(bio))->fd = fd;
  SSL_set_bio(core->ssl.get(), bio, bio);
  SSL_set_ex_data(core->ssl.get(), coreIndex(), core.get());
  return core;
}

}  // namespace

Result<Pin> parsePin(std::string_view text) {
  Pin pin{};
  size_t k = 0;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  const Error bad = Error::make("want the 64 hex digits of a SHA-256 hash, got \"" +
                                std::string(text) + "\"");
  for (size_t i = 0; i < text.size();) {
    if (k == pin.size()) return bad;
    if (i + 1 >= text.size()) return bad;
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return bad;
    pin[k++] = uint8_t(hi * 16 + lo);
    i += 2;
    if (i < text.size() && text[i] == ':') {
      if (i + 1 == text.size()) return bad;
      ++i;
    }
  }
  if (k != pin.size()) return bad;
  return pin;
}

std::string pinText(const Pin& pin) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : pin) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Pin pinOf(X509* cert) {
  Pin pin{};
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n > 0) {
    unsigned int len = 0;
    EVP_Digest(der, size_t(n), pin.data(), &len, EVP_sha256(), nullptr);
  }
  OPENSSL_free(der);
  return pin;
}

Result<Pin> pinOfCertificateFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Error::make("open " + path + ": " + std::strerror(errno));
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return Error::make("read certificate " + path + ": " + pemFailure(path, "certificate"));
  const Pin pin = pinOf(cert);
  X509_free(cert);
  return pin;
}

std::string handshakeFailureInWords(std::string_view errorText) {
  // OpenSSL's reason strings for the alerts a client sends and for what a server finds in
  // the first records; matched as words inside the error's text.
  struct Words {
    const char* reason;
    const char* words;
  };
  static constexpr Words kWords[] = {
      {"alert unknown ca",
       "the client refused our certificate: unknown CA (it does not trust the certificate's "
       "issuer; a self-signed server needs --tls-pin on the client)"},
      // Our client's name check refuses a certificate this way.
      {"alert bad certificate",
       "the client refused our certificate: bad certificate (our client says so when it does "
       "not carry the name or address the client asked for)"},
      {"alert certificate expired", "the client refused our certificate: it has expired"},
      {"alert certificate revoked", "the client refused our certificate: it is revoked"},
      {"alert unsupported certificate",
       "the client refused our certificate: a kind of certificate it does not support"},
      {"alert certificate unknown",
       "the client refused our certificate (certificate unknown: the name or the key is not "
       "the one it expects)"},
      // Our client's verify callback refuses a key that is not its pin this way.
      {"alert handshake failure",
       "the client gave up the handshake (handshake failure: our client says so when the "
       "server's key is not the one its --tls-pin names; another, when it finds no "
       "parameters in common)"},
      {"alert protocol version", "the client does not speak TLS 1.3"},
      {"unsupported protocol", "the client does not offer TLS 1.3"},
      {"no shared cipher", "the client offers no cipher the server accepts"},
      {"no suitable key share", "the client offers no key exchange the server accepts"},
      {"alert decrypt error", "the client could not check the server's handshake signature"},
      {"alert access denied", "the client refused the connection (access denied)"},
      {"alert internal error", "the client's TLS failed on its side (internal error)"},
      {"http request", "an HTTP request, not a TLS handshake"},
      {"wrong version number", "not a TLS handshake (the first bytes name no TLS version)"},
      {"the peer closed the connection", "the client closed the connection during the handshake"},
      {"i/o timeout", "the handshake did not finish in time"},
      {"Connection reset by peer", "the client reset the connection during the handshake"},
  };
  for (const Words& w : kWords) {
    if (errorText.find(w.reason) != std::string_view::npos) return w.words;
  }
  return std::string(errorText);
}

Result<std::shared_ptr<ServerContext>> ServerContext::load(const std::string& certFile,
                                                          const std::string& keyFile) {
  ERR_clear_error();
  auto sc = std::shared_ptr<ServerContext>(new ServerContext);
  sc->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = sc->ctx_.get();
  if (ctx == nullptr) return Error::make("TLS server context: " + takeOpenSSLError());
  if (Error e = commonSetup(ctx)) return e;
  // Resumption by stateless tickets: the server keeps no session cache, one ticket a
  // connection is enough for a client that keeps only its newest.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_msg_callback(ctx, serverMessageCallback);
  bool askedForPassphrase = false;
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &askedForPassphrase);
  const bool certLoaded = SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1;
  const bool keyLoaded =
      certLoaded && SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!certLoaded) {
    return Error::make("load TLS certificate " + certFile + ": " + pemFailure(certFile, "certificate"));
  }
  if (!keyLoaded) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error::make("TLS key " + keyFile + " does not belong to certificate " + certFile);
    }
    if (askedForPassphrase) {
      ERR_clear_error();
      return Error::make("load TLS key " + keyFile +
                         ": it is encrypted, and the server takes no passphrase; write it "
                         "without one (openssl pkey -in " + keyFile + " -out NEWFILE)");
    }
    return Error::make("load TLS key " + keyFile + ": " + pemFailure(keyFile, "private key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::make("TLS key " + keyFile + " does not belong to certificate " + certFile);
  }
  return sc;
}

Result<std::shared_ptr<ClientContext>> ClientContext::make(ClientOptions options) {
  ERR_clear_error();
  auto cc = std::shared_ptr<ClientContext>(new ClientContext(std::move(options)));
  cc->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = cc->ctx_.get();
  if (ctx == nullptr) return Error::make("TLS client context: " + takeOpenSSLError());
  if (Error e = commonSetup(ctx)) return e;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  const ClientOptions& o = cc->options_;
  if (!o.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) {
      return Error::make("load TLS CA file " + o.caFile + ": " + takeOpenSSLError());
    }
  } else if (cc->chainChecked()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error::make("load the system's trusted certificates: " + takeOpenSSLError());
    }
  }
  if (cc->chainChecked() && o.serverName.empty()) {
    return Error::make("TLS needs the server's name to check its certificate");
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, newSessionCallback);
  return cc;
}

Result<std::shared_ptr<ClientContext>> ClientContext::anyServer() {
  ERR_clear_error();
  auto cc = std::shared_ptr<ClientContext>(new ClientContext(ClientOptions{}));
  cc->checksServer_ = false;
  cc->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = cc->ctx_.get();
  if (ctx == nullptr) return Error::make("TLS client context: " + takeOpenSSLError());
  if (Error e = commonSetup(ctx)) return e;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return cc;
}

ClientContext::~ClientContext() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

SSL_SESSION* ClientContext::takeSessionRef() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_ == nullptr || SSL_SESSION_is_resumable(session_) != 1) return nullptr;
  SSL_SESSION_up_ref(session_);
  return session_;
}

void ClientContext::storeSession(SSL_SESSION* s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_ != nullptr) SSL_SESSION_free(session_);
  session_ = s;
}

Error keyUpdateFloodError() { return errorFromCode(std::error_code(1, limitCategory())); }

namespace detail {

const std::error_category& category() {
  static const Category c;
  return c;
}

Result<std::unique_ptr<Core>> newServerCore(const ServerContext& ctx, int fd) {
  ERR_clear_error();
  auto core = newCore(ctx.native(), fd);
  if (!core) return core.error();
  SSL_set_accept_state(core.value()->ssl.get());
  return core;
}

Result<std::unique_ptr<Core>> newClientCore(const ClientContext& ctx, int fd) {
  ERR_clear_error();
  auto made = newCore(ctx.native(), fd);
  if (!made) return made.error();
  std::unique_ptr<Core>& core = made.value();
  SSL* ssl = core->ssl.get();
  core->client = true;
  core->clientCtx = const_cast<ClientContext*>(&ctx);
  SSL_set_connect_state(ssl);
  const std::string& name = ctx.options().serverName;
  const bool ip = !name.empty() && isIPAddress(name);
  if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Error::make("TLS server name " + name + ": " + takeOpenSSLError());
  }
  if (ctx.chainChecked()) {
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                       : SSL_set1_host(ssl, name.c_str());
    if (set != 1) return Error::make("TLS server name " + name + ": " + takeOpenSSLError());
  }
  if (SSL_SESSION* s = ctx.takeSessionRef()) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  return made;
}

namespace {
void startStep(Core& c) {
  ERR_clear_error();
  if (auto* st = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(c.ssl.get())))) st->lastErrno = 0;
}
}  // namespace

Step handshakeStep(Core& c) {
  startStep(c);
  return stepFrom(c, SSL_do_handshake(c.ssl.get()), 0);
}

Step readStep(Core& c, void* p, size_t n) {
  startStep(c);
  const int r = SSL_read(c.ssl.get(), p, int(std::min<size_t>(n, INT_MAX)));
  if (c.keyUpdatesRefused) {
    ERR_clear_error();
    return {Want::Done, 0, std::error_code(1, limitCategory())};
  }
  return stepFrom(c, r, r > 0 ? size_t(r) : 0);
}

Step writeStep(Core& c, const void* p, size_t n) {
  startStep(c);
  const int r = SSL_write(c.ssl.get(), p, int(std::min<size_t>(n, INT_MAX)));
  return stepFrom(c, r, r > 0 ? size_t(r) : 0);
}

bool hasPending(Core& c) { return SSL_has_pending(c.ssl.get()) == 1; }

Error handshakeError(Core& c, const std::error_code& ec) {
  if (!c.verifyFailure.empty()) return Error::make("TLS: " + c.verifyFailure, ErrKind::NotAccepted);
  if (c.client && c.certificateRefused != X509_V_OK) return certificateNotAccepted(c.certificateRefused);
  if (ec == asio::error::eof) return Error::make("TLS handshake: the peer closed the connection");
  if (ec.category() == category()) return Error::make("TLS handshake: " + ec.message());
  return errorFromCode(ec);  // the socket's own error, a cancelled wait included
}

Error checkPeerAfterHandshake(Core& c) {
  const ClientOptions& o = c.clientCtx->options();
  if (!o.pin) return Error();
  X509* cert = SSL_get0_peer_certificate(c.ssl.get());
  if (cert == nullptr) return Error::make("TLS: the server sent no certificate", ErrKind::NotAccepted);
  const Pin got = pinOf(cert);
  if (got != *o.pin) return Error::make("TLS: " + keyNotPinned(got, *o.pin), ErrKind::NotAccepted);
  return Error();
}

}  // namespace detail

Rejection rejectionOf(const Error& e) {
  Error r = e;
  while (r && r.kind() != ErrKind::NotAccepted) r = r.cause();
  if (!r) return Rejection::None;
  const std::string& t = r.message();
  if (t.rfind(std::string("TLS: ") + kKeyNotPinned, 0) == 0) return Rejection::WrongKey;
  for (const auto& [code, why] : kVerifyResults) {
    if (t == certificateNotAccepted(code).message()) return why;
  }
  return Rejection::Other;
}

}  // namespace vx::tls
