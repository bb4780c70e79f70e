#include "tests/support/tun_traffic.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace vx::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const Bytes& p) {
  return std::to_string(p.size()) + "-byte packet";
}

}  // namespace

std::unique_ptr<Subprocess> startClient(uint16_t port, TunSocketPair& tun,
                                        std::vector<std::string> extra, const ClientArgs& args) {
  std::vector<std::string> argv = {clientBinary(), "--server-host=" + args.host,
                                   "--server-port=" + std::to_string(port)};
  if (!args.token.empty()) argv.push_back("--token=" + args.token);
  argv.push_back("--tun-fd=" + std::to_string(tun.client));
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = Subprocess::start(argv, {tun.client});
  tun.closeClientEnd();
  return p;
}

Bytes tunPacket(size_t size, uint32_t index, bool v6, uint8_t host) {
  size = std::clamp<size_t>(size, 20, 65535);
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) {
    // i * 7 repeats every 256 bytes as a uint8_t; the i >> 9 term shifts the pattern every 512
    // bytes, so displaced blocks show up. Header fields written below replace it where they fall.
    p[i] = static_cast<uint8_t>(index * 31 + host * 101 + i * 7 + (i >> 9) + (index >> 8));
  }
  // Runs from 1 to 250: index 249 gives 250, and index 250 starts again at 1.
  const auto dst = static_cast<uint8_t>(1 + index % 250);
  if (v6 && size >= 40) {
    const size_t payload = size - 40;
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // IPv6 counts only what follows the 40-byte header: size 1400 gives 1360, stored as 05 50.
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    const uint8_t src[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, host};
    const uint8_t to[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, dst};
    std::copy(src, src + 16, p.begin() + 8);
    std::copy(to, to + 16, p.begin() + 24);
  } else {
    p[0] = 0x45;
    p[1] = 0;
    // IPv4 counts the header as well: size 1400 is stored as 05 78. An IPv6 request below 40 bytes
    // also ends up in this branch.
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[8] = 64;
    p[9] = 17;
    const uint8_t addrs[8] = {10, 123, 0, host, 192, 0, 2, dst};
    std::copy(addrs, addrs + 8, p.begin() + 12);
  }
  // The index in the body as well, where there is room, so that two packets never match.
  if (const size_t at = p[0] == 0x60 ? 40 : 20; size >= at + 4) {
    for (int k = 0; k < 4; ++k) p[at + k] = static_cast<uint8_t>(index >> (8 * k));
  }
  return p;
}

Traffic exchange(int peer, const std::vector<Bytes>& packets, std::chrono::milliseconds limit,
                 size_t window, std::chrono::milliseconds quiet,
                 const std::vector<bool>* refused) {
  // The packets expected back, in order; received counts among them.
  std::vector<size_t> back;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (refused == nullptr || i >= refused->size() || !(*refused)[i]) back.push_back(i);
  }
  size_t sentRefused = 0;
  // Where each distinct packet was sent, to tell a duplicate or a skip from a stranger.
  std::map<std::string_view, std::vector<size_t>> where;
  for (size_t i = 0; i < packets.size(); ++i) {
    where[std::string_view(reinterpret_cast<const char*>(packets[i].data()), packets[i].size())]
        .push_back(i);
  }
  auto judge = [&](const Bytes& got, size_t expected) -> std::string {
    const auto it =
        where.find(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
    const std::string at = "in place of packet " + std::to_string(expected) + ": ";
    if (it == where.end()) return at + "a " + describe(got) + " that this session never sent";
    const std::vector<size_t>& idx = it->second;
    const bool earlier = std::any_of(idx.begin(), idx.end(), [&](size_t i) { return i < expected; });
    if (earlier) return at + "a duplicate of packet " + std::to_string(idx.front());
    return at + "packet " + std::to_string(idx.front()) + " (packets lost or out of order)";
  };

  Traffic t;
  const auto end = Clock::now() + limit;
  Bytes buf(70000);
  Clock::time_point quietUntil{};
  for (;;) {
    const auto now = Clock::now();
    if (t.received == back.size()) {
      if (quietUntil == Clock::time_point{}) quietUntil = now + quiet;
      if (now >= quietUntil) break;
    } else if (now >= end) {
      t.problem = "timed out: " + std::to_string(t.received) + " of " +
                  std::to_string(back.size()) + " packets back, " + std::to_string(t.sent) +
                  " sent";
      break;
    }
    pollfd p{peer, POLLIN, 0};
    const bool canSend = t.sent < packets.size() && t.sent - sentRefused - t.received < window;
    if (canSend) p.events |= POLLOUT;
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) {
        t.problem = "the client closed its TUN descriptor";
        break;
      }
      if (n > 0) {
        const Bytes got(buf.begin(), buf.begin() + n);
        if (t.received >= back.size()) {
          t.problem = "after the last packet: " + judge(got, packets.size());
          break;
        }
        if (got != packets[back[t.received]]) {
          t.problem = judge(got, back[t.received]);
          break;
        }
        ++t.received;
      }
    } else if (p.revents & (POLLHUP | POLLERR)) {
      t.problem = "the client closed its TUN descriptor";
      break;
    }
    if ((p.revents & POLLOUT) && canSend) {
      const Bytes& pkt = packets[t.sent];
      if (::send(peer, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
          static_cast<ssize_t>(pkt.size())) {
        if (refused != nullptr && t.sent < refused->size() && (*refused)[t.sent]) ++sentRefused;
        ++t.sent;
      }
    }
  }
  return t;
}

}  // namespace vx::testing
