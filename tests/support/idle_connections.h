// Idle connections to a server, plain or TLS, each answered once and then left alone: what
// a lane's connection looks like to the server between two requests. Header only, so that
// the scale benchmark (built without the tests) opens them the same way as the TLS tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "internal/protocol/frame.h"
#include "internal/protocol/messages.h"
#include "internal/tls/tls.h"

namespace vx::testing {

// Four threads with 32 set-ups under way each, so the listen queue never overflows and the
// handshakes keep up. The sockets (and TLS streams) stay open until the set goes.
struct IdleSet {
  static constexpr int kThreads = 4;
  asio::io_context io[kThreads];
  std::shared_ptr<tls::ClientContext> ctx;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  std::vector<std::unique_ptr<tls::Stream<asio::ip::tcp::socket>>> streams;
};

// Opens `count` connections to host:port, TLS ones when `pin` is set, each answered once (a
// non-VPN request and its error reply). Returns how many were answered, within 25 s.
inline int openIdle(IdleSet& set, uint16_t port, int count, std::optional<tls::Pin> pin,
                    const std::string& host = "127.0.0.1") {
  using tcp = asio::ip::tcp;
  if (pin) set.ctx = tls::ClientContext::make({"", "", pin}).value();
  set.sockets.resize(size_t(count));
  set.streams.resize(size_t(count));
  std::atomic<int> next{0}, answered{0};
  const tcp::endpoint at(asio::ip::make_address(host), port);
  auto worker = [&](asio::io_context& io) -> asio::awaitable<void> {
    for (int i = next++; i < count; i = next++) {
      auto& s = set.sockets[size_t(i)];
      s = std::make_unique<tcp::socket>(io);
      auto [ec] = co_await s->async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) continue;
      protocol::TuneTCP(*s);  // no delay, as a lane's connection
      const protocol::Bytes junk{'G', 'E', 'T'};
      protocol::FrameReader r;
      if (set.ctx) {
        auto st = tls::Stream<tcp::socket>::client(*set.ctx, *s);
        if (!st) continue;
        auto& stream = set.streams[size_t(i)];
        stream = std::make_unique<tls::Stream<tcp::socket>>(std::move(st).value());
        if (co_await stream->handshake()) continue;
        if (co_await protocol::WriteRequestFrame(*stream, 1, junk)) continue;
        if (!(co_await r.readResponse(*stream))) continue;
      } else {
        if (co_await protocol::WriteRequestFrame(*s, 1, junk)) continue;
        if (!(co_await r.readResponse(*s))) continue;
      }
      ++answered;
    }
  };
  std::vector<std::thread> threads;
  for (asio::io_context& io : set.io) {
    for (int w = 0; w < 32; ++w) asio::co_spawn(io, worker(io), asio::detached);
    threads.emplace_back([&io] { io.run_for(std::chrono::seconds(25)); });
  }
  for (std::thread& t : threads) t.join();
  return answered.load();
}

}  // namespace vx::testing
