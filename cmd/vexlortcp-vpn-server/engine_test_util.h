// Helpers for the engine tests: IP packets, addresses, standard-output capture and running
// one coroutine to its end with a time limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"
#include "tests/support/stdout_capture.h"

namespace vx::server::testutil {

inline IPAddr ip(const char* text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

inline protocol::VPNSessionID sidOf(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) {
  protocol::VPNSessionID s{};
  s[0] = a;
  s[1] = b;
  s[2] = c;
  s[3] = d;
  for (size_t i = 4; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}

// An IPv4 packet of `size` bytes whose total-length field says `totalLength` (default: size);
// the bytes after the header are a pattern derived from `fill`.
inline std::vector<uint8_t> ipv4Packet(const IPAddr& src, const IPAddr& dst, size_t size,
                                       int totalLength = -1, uint8_t fill = 0) {
  std::vector<uint8_t> p(size, 0);
  const size_t tl = totalLength < 0 ? size : static_cast<size_t>(totalLength);
  if (size > 0) p[0] = 0x45;
  if (size > 3) {
    p[2] = static_cast<uint8_t>(tl >> 8);
    p[3] = static_cast<uint8_t>(tl);
  }
  if (size >= 20) {
    std::copy(src.bytes(), src.bytes() + 4, p.begin() + 12);
    std::copy(dst.bytes(), dst.bytes() + 4, p.begin() + 16);
  }
  for (size_t i = 20; i < size; ++i) p[i] = static_cast<uint8_t>(fill + i * 7);
  return p;
}

// An IPv6 packet of `size` bytes whose payload-length field says `payloadLength` (default:
// size - 40).
inline std::vector<uint8_t> ipv6Packet(const IPAddr& src, const IPAddr& dst, size_t size,
                                       int payloadLength = -1, uint8_t fill = 0) {
  std::vector<uint8_t> p(size, 0);
  const size_t pl = payloadLength < 0 ? (size >= 40 ? size - 40 : 0)
                                      : static_cast<size_t>(payloadLength);
  if (size > 0) p[0] = 0x60;
  if (size > 5) {
    p[4] = static_cast<uint8_t>(pl >> 8);
    p[5] = static_cast<uint8_t>(pl);
  }
  if (size >= 40) {
    std::copy(src.bytes(), src.bytes() + 16, p.begin() + 8);
    std::copy(dst.bytes(), dst.bytes() + 16, p.begin() + 24);
  }
  for (size_t i = 40; i < size; ++i) p[i] = static_cast<uint8_t>(fill + i * 7);
  return p;
}

using testsupport::StdoutCapture;

// Runs one coroutine on `io` until it ends (or the limit passes: then nullopt).
template <class T>
std::optional<T> runFor(asio::io_context& io, asio::awaitable<T> a,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Shared, so that a coroutine still pending after the limit writes to nothing that died.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io,
      [out, a = std::move(a)]() mutable -> asio::awaitable<void> {
        out->emplace(co_await std::move(a));
      },
      asio::detached);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*out && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return *out;
}

// A SOCK_SEQPACKET pair: one message is one packet, like a TUN interface.
struct PacketPair {
  int fds[2] = {-1, -1};
  PacketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~PacketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int release(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

}  // namespace vx::server::testutil
