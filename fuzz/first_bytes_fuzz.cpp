// What faces the network before any request: the server's look at a connection's first
// bytes. A connection (a Unix stream pair, whose far end writes the input in chunks and
// then closes) goes the way the server's goes: the first byte is peeked, not taken; it
// decides between TLS and a base client; a TLS connection runs the server's handshake with
// a real certificate, then reads requests through TLS; a base one reads requests with the
// server's bounds for a connection that has proven nothing.
//
// Input: byte 0: bit 0 TLS on, bit 1 TLS required, the rest seeds the chunk sizes; the
// rest is what the peer sends.
//
// Properties: the peek returns the stream's first byte and leaves it for the next read (or
// reports the end of a stream that sent nothing); the verdict is the first byte's (a
// handshake record with TLS on is TLS, anything else base, refused when TLS is required);
// every request read is within its kind's unproven bound, or dropped with its start kept;
// nothing is read after the stream ended; the handshake of bytes that are not a client's
// ends with an error, never a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-server/conn_stream.h"
#include "cmd/vexlortcp-vpn-server/request_kinds.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/memory_stream.h"
#include "internal/protocol/frame.h"
#include "internal/tls/test_certs.h"
#include "internal/tls/tls.h"

namespace {

using Socket = asio::local::stream_protocol::socket;

const vx::tls::ServerContext& serverContext() {
  static const std::shared_ptr<vx::tls::ServerContext> ctx = [] {
    char dir[] = "/tmp/vexlor-first-bytes-XXXXXX";
    const std::string d = ::mkdtemp(dir);
    const vx::tls::testing::KeyedCert kc = vx::tls::testing::selfSigned({});
    const std::string cert = vx::tls::testing::writeFile(d, "cert.pem", kc.certPem);
    const std::string key = vx::tls::testing::writeFile(d, "key.pem", kc.keyPem);
    auto loaded = vx::tls::ServerContext::load(cert, key);
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
    ::rmdir(d.c_str());
    if (!loaded) std::abort();
    return std::move(loaded).value();
  }();
  return *ctx;
}

// The server's bounds for a connection that has named no session yet.
class UnprovenGate final : public vx::protocol::PayloadGate {
 public:
  size_t limitFor(uint8_t first) override {
    return vx::server::RequestKinds::forServer(true).payloadLimit(first, false);
  }
  bool tryHold(size_t) override { return true; }
  asio::awaitable<bool> hold(size_t) override { co_return true; }
  void release(size_t) override {}
};

// Reads requests until the stream fails; checks each against the gate's bounds.
template <class Stream>
asio::awaitable<void> readRequests(Stream& stream, UnprovenGate& gate, size_t sent) {
  vx::protocol::FrameReader reader;
  size_t taken = 0;
  for (int i = 0; i < 64; ++i) {
    auto f = co_await reader.readRequest(stream, &gate);
    if (!f) co_return;
    const size_t bound = f->payload.empty() ? 0 : gate.limitFor(f->payload[0]);
    if (f->dropped != 0) {
      FUZZ_CHECK_MSG(f->dropped > bound || f->payload.empty(), std::string("dropped within the bound"));
      FUZZ_CHECK_MSG(f->payload.size() <= vx::protocol::kDroppedPrefix, std::string("kept more than the start"));
    } else {
      FUZZ_CHECK_MSG(f->payload.size() <= bound || f->payload.empty(), std::string("a payload over its kind's unproven bound was held"));
    }
    taken += 14 + (f->dropped != 0 ? f->dropped : f->payload.size());
    FUZZ_CHECK_MSG(taken <= sent, std::string("read more than the peer sent"));
  }
}

asio::awaitable<void> serve(Socket& socket, bool tlsOn, bool tlsRequired, std::span<const uint8_t> in) {
  vx::Result<uint8_t> first = co_await vx::tls::peekFirstByte(socket);
  if (in.empty()) {
    FUZZ_CHECK_MSG(!first && first.error().is(vx::ErrKind::EndOfStream), std::string("a byte from nothing"));
    co_return;
  }
  FUZZ_CHECK_MSG(first.ok() && first.value() == in[0], std::string("the peek is not the first byte"));
  // Left on the stream: the next look still sees it.
  uint8_t again = 0;
  FUZZ_CHECK_MSG(::recv(socket.native_handle(), &again, 1, MSG_PEEK) == 1 && again == in[0], std::string("the peek took the byte"));
  const vx::server::FirstByte verdict = vx::server::classifyFirstByte(in[0], tlsOn, tlsRequired);
  const bool handshakeRecord = in[0] == vx::tls::kHandshakeRecordType;
  FUZZ_CHECK_MSG((verdict == vx::server::FirstByte::tls) == (tlsOn && handshakeRecord), std::string("verdict"));
  FUZZ_CHECK_MSG((verdict == vx::server::FirstByte::plainRefused) ==
                 (tlsOn && tlsRequired && !handshakeRecord), std::string("refusal"));
  UnprovenGate gate;
  switch (verdict) {
    case vx::server::FirstByte::plainRefused:
      co_return;
    case vx::server::FirstByte::plain:
      co_await readRequests(socket, gate, in.size());
      co_return;
    case vx::server::FirstByte::tls:
      break;
  }
  auto st = vx::tls::Stream<Socket>::server(serverContext(), socket);
  FUZZ_CHECK_MSG(st.ok(), std::string("no TLS stream"));
  if (vx::Error e = co_await st.value().handshake()) co_return;
  co_await readRequests(st.value(), gate, SIZE_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool tlsOn = (data[0] & 1) != 0, tlsRequired = (data[0] & 2) != 0;
  vx::fuzz::ChunkPlan plan(data[0] >> 2);
  const std::span<const uint8_t> in(data + 1, size - 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The peer: the input in chunks, then its end; a writer of its own, as the socket's
  // buffer may hold less than the input.
  std::thread peer([fd = fds[1], in, &plan] {
    for (size_t at = 0; at < in.size();) {
      const size_t n = std::min(in.size() - at, plan.next());
      const ssize_t w = ::send(fd, in.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += size_t(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  {
    asio::io_context io;
    Socket socket(io, asio::local::stream_protocol(), fds[0]);
    asio::co_spawn(io, serve(socket, tlsOn, tlsRequired, in), asio::detached);
    io.run_for(std::chrono::seconds(5));
    socket.close();
  }
  peer.join();
  ::close(fds[1]);
  return 0;
}
