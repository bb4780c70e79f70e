// What the hostile-client tests share: the VPN addresses of client number k, a request
// header that announces any length, and a process's RSS once it has settled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "tests/support/proc_info.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {

// Addresses of client number k (0 to 65,000): 10.123.0.2 upwards, and the same number at
// the end of the IPv6 network.
inline IPv4Bytes v4Of(uint32_t k) {
  const uint32_t h = k + 2;
  return {10, 123, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
}
inline IPv6Bytes v6Of(uint32_t k) {
  IPv6Bytes a = kClientV6;
  const uint32_t h = k + 2;
  a[14] = static_cast<uint8_t>(h >> 8);
  a[15] = static_cast<uint8_t>(h);
  return a;
}

// "UP", request ID, reserved word 0, and the announced payload length.
inline Bytes requestHeader(uint32_t id, uint32_t length) {
  Bytes h{0x55, 0x50};
  for (uint32_t v : {id, 0u, length}) {
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(v >> s));
  }
  return h;
}

// RSS once it has stopped moving (two readings 200 ms apart within 256 KiB), or the last
// reading after three seconds.
inline long settledRss(pid_t pid) {
  long last = rssKiB(pid).value_or(-1);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = rssKiB(pid).value_or(-1);
    if (std::labs(now - last) < 256) return now;
    last = now;
  }
  return last;
}

}  // namespace vx::testing
