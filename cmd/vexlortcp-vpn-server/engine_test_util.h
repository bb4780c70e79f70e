// Helpers for the engine tests: IP packets, addresses, standard-output capture, running
// one coroutine to its end with a time limit, and the fake TUN device and descriptor.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/tun_socket_pair.h"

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

// A TUN device in place of the kernel's, for the engines that take a TunDevice: each write
// takes every byte offered (one less with `shortWrites`) and is counted; a read waits until
// close(), then fails as on a closed descriptor.
class FakeTunDevice final : public TunDevice {
 public:
  explicit FakeTunDevice(bool shortWrites = false) : short_(shortWrites) {}
  Result<size_t> read(uint8_t*, size_t) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return closed_; });
    return closedDescriptorError("read", name_);
  }
  Result<size_t> write(const uint8_t*, size_t n) override {
    ++writes;
    return short_ ? n - 1 : n;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  bool isClosed() const override {
    std::lock_guard<std::mutex> lock(m_);
    return closed_;
  }
  const std::string& name() const override { return name_; }
  // Open again, for a test that runs several cases on one device.
  void reopen() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = false;
  }
  int writes = 0;  // from one thread at a time

 private:
  const bool short_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  const std::string name_ = "fake";
};

// The fake TUN descriptor (a SOCK_SEQPACKET pair); its client end goes to newFdTunDevice.
using vx::testing::TunSocketPair;

}  // namespace vx::server::testutil
