// Shared by the dispatch and connection-service unit tests: a single-threaded io_context, a
// real session manager in mock-echo mode, loopback socket pairs, and helpers that run the
// io_context until something has happened, always within a time limit.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-server/conn.h"
#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/messages.h"
#include "tests/support/stdout_capture.h"

namespace vx::server::testutil {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

inline constexpr char kToken[] = "s3cret-token";

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The error reply for a text, as it must appear on the wire.
inline Bytes errorReply(std::string_view text) {
  Bytes b{0x7F};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

using testsupport::StdoutCapture;

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { makeManager(); }

  void TearDown() override {
    // Let every coroutine still running see its socket closed and finish.
    for (auto& c : clients_) {
      std::error_code ignored;
      c->close(ignored);
    }
    for (auto& c : conns_) c->close();
    runFor(50ms);
  }

  void makeManager(int64_t chunkMax = 65535, Duration pollWait = 200ms, int64_t maxPackets = 64) {
    manager = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                             .maxChunk = chunkMax,
                                             .maxPackets = maxPackets,
                                             .pollWait = pollWait,
                                             .timeout = std::chrono::seconds(300),
                                             .debug = &debug});
  }

  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      io.run_one_for(5ms);
    }
    return done();
  }
  void runFor(std::chrono::milliseconds d) {
    runUntil([] { return false; }, d);
  }

  // A connected pair: the client end, and the server end accepted by the listener.
  std::pair<tcp::socket*, tcp::socket> socketPair() {
    auto client = std::make_unique<tcp::socket>(io);
    client->connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    tcp::socket* raw = client.get();
    clients_.push_back(std::move(client));
    return {raw, std::move(server)};
  }

  // A client socket and the server end wrapped as the dispatch sees it.
  std::pair<tcp::socket*, Conn*> connPair() {
    auto [client, server] = socketPair();
    conns_.push_back(std::make_unique<Conn>(std::move(server)));
    return {client, conns_.back().get()};
  }

  void send(tcp::socket& client, uint32_t id, const Bytes& payload, uint32_t reserved = 0) {
    Bytes frame{0x55, 0x50};
    for (uint32_t v : {id, reserved, static_cast<uint32_t>(payload.size())}) {
      for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(uint8_t(v >> shift));
    }
    for (uint8_t b : payload) frame.push_back(b ^ protocol::kScrambleByte);
    sendRaw(client, frame);
  }
  void sendRaw(tcp::socket& client, const Bytes& bytes) { asio::write(client, asio::buffer(bytes)); }

  // The next response frame on the client end, read while the io_context runs.
  std::optional<protocol::ResponseFrame> readReply(tcp::socket& client,
                                                   std::chrono::milliseconds limit = 5s) {
    auto out = std::make_shared<std::optional<Result<protocol::ResponseFrame>>>();
    asio::co_spawn(io, readInto(client, out), asio::detached);
    if (!runUntil([&] { return out->has_value(); }, limit)) {
      client.cancel();
      runUntil([&] { return out->has_value(); }, 1s);
      return std::nullopt;
    }
    if (!**out) return std::nullopt;
    return (*out)->value();
  }

  // True when the server end closes without sending anything more.
  bool closedByServer(tcp::socket& client, std::chrono::milliseconds limit = 5s) {
    auto out = std::make_shared<std::optional<std::error_code>>();
    auto buf = std::make_shared<std::array<uint8_t, 1>>();
    client.async_read_some(asio::buffer(*buf), [out](std::error_code ec, size_t n) {
      *out = n > 0 ? std::error_code() : (ec ? ec : asio::error::eof);
    });
    if (!runUntil([&] { return out->has_value(); }, limit)) {
      client.cancel();
      runUntil([&] { return out->has_value(); }, 1s);
      return false;
    }
    return static_cast<bool>(**out);
  }

  asio::io_context io;
  debugStats debug;
  CredentialStore credentials{kToken};
  std::unique_ptr<vpnManager> manager;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

 private:
  static asio::awaitable<void> readInto(
      tcp::socket& client, std::shared_ptr<std::optional<Result<protocol::ResponseFrame>>> out) {
    Result<protocol::ResponseFrame> r = co_await protocol::ReadResponseFrame(client);
    out->emplace(std::move(r));
  }

  std::vector<std::unique_ptr<tcp::socket>> clients_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace vx::server::testutil
