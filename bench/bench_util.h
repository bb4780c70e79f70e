// Small helpers shared by the benchmark programs: a monotonic clock in nanoseconds,
// percentiles, what /proc says about a process, blocking TCP sockets, and the test packets
// and session addresses the load generators send. Nothing here is used by the programs
// themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/common/ipaddr.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::bench {

inline int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The q-quantile (0..1) of the samples, nearest rank; sorts them. 0 when there are none.
inline double quantile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(q * double(v.size()));
  if (i >= v.size()) i = v.size() - 1;
  return double(v[i]);
}

// utime + stime of a process in seconds (all its threads), from /proc/<pid>/stat; -1 when
// it cannot be read.
inline double procCpuSeconds(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  p += 2;  // ") "
  // Fields 3.. from here; utime is field 14, stime 15.
  unsigned long long ut = 0, st = 0;
  int field = 3;
  while (*p != 0 && field < 14) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (std::sscanf(p, "%llu %llu", &ut, &st) != 2) return -1;
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS of a process in KiB; -1 when it cannot be read.
inline long procRssKiB(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

inline void setNoDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking TCP connection to an IPv4 address and port, no-delay on; -1 on failure.
inline int connectTCP(const char* ipv4, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

inline bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads one frame whose length field sits at lenOffset of a hdrSize-byte header into buf
// (grown as needed); returns the frame's total size, or 0 when the stream failed. A
// response arrives whole in one read on a quiet path, so this is normally one system call.
inline size_t recvFrame(int fd, std::vector<uint8_t>& buf, size_t hdrSize, size_t lenOffset) {
  size_t have = 0;
  size_t want = hdrSize;
  for (;;) {
    if (buf.size() < want) buf.resize(want);
    ssize_t r = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return 0;
    }
    have += size_t(r);
    if (have >= hdrSize && want == hdrSize) {
      want = hdrSize + protocol::getU32(buf.data() + lenOffset);
    }
    if (have >= want) return want;  // one request at a time: nothing follows the frame
  }
}

inline size_t recvResponse(int fd, std::vector<uint8_t>& buf) {
  return recvFrame(fd, buf, protocol::kResponseHeaderSize, 6);
}
inline size_t recvRequest(int fd, std::vector<uint8_t>& buf) {
  return recvFrame(fd, buf, protocol::kRequestHeaderSize, 10);
}

// Session k of a load run: its identifier and VPN addresses inside the address plan, away
// from the server's own (10.123.0.1, ...::1).
struct BenchSession {
  protocol::VPNSessionID sid{};
  IPAddr ipv4;
  IPAddr ipv6;
};

inline BenchSession benchSession(uint32_t k, uint32_t salt) {
  BenchSession s;
  protocol::putU32(s.sid.data(), salt);
  protocol::putU32(s.sid.data() + 4, k);
  protocol::putU32(s.sid.data() + 8, 0x62656e63);  // "benc"
  protocol::putU32(s.sid.data() + 12, k * 2654435761u);
  const uint32_t host = k + 2;  // 10.123.0.2, 10.123.0.3, ...
  s.ipv4 = IPAddr::v4(10, 123, uint8_t(host >> 8), uint8_t(host));
  uint8_t b6[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72};
  protocol::putU32(b6 + 12, host);
  s.ipv6 = IPAddr::v6(b6);
  return s;
}

// An IPv4/UDP packet of `size` bytes (at least 28) from src to 198.18.0.2 port 9: an address
// that the egress policy allows, so the server accepts it.
inline std::vector<uint8_t> udpPacket(const IPAddr& src, size_t size, uint8_t fill) {
  std::vector<uint8_t> p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  protocol::putU16(&p[2], uint16_t(size));
  protocol::putU32(&p[4], 0);
  p[8] = 64;
  p[9] = 17;
  protocol::putU16(&p[10], 0);
  std::memcpy(&p[12], src.bytes(), 4);
  p[16] = 198;
  p[17] = 18;
  p[18] = 0;
  p[19] = 2;
  protocol::putU16(&p[20], 40000);
  protocol::putU16(&p[22], 9);
  protocol::putU16(&p[24], uint16_t(size - 20));
  protocol::putU16(&p[26], 0);
  return p;
}

}  // namespace vx::bench
