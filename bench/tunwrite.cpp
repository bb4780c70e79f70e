// The cost of one TUN write: attaches to an existing TUN interface (made and configured by the
// caller) and writes COUNT IPv4/UDP packets of SIZE bytes from SRC to DST port 9, one write
// each, timing every write. What a write costs depends on where the kernel takes the packet
// within the write call (routing, forwarding, a veth and the receiving host's stack all run
// there): the caller routes it the way the tunnel's own packets go, and a thread of this
// program receives the datagrams on DST port 9, in network namespace NS when one is given,
// so each write pays for the delivery to a socket and the wake-up of its reader.
//
//   vexlor_tunwrite --dev NAME --size SIZE --count COUNT --src A.B.C.D --dst A.B.C.D [--sink-netns NS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexlor_tunwrite: %s\n", what.c_str());
  std::exit(1);
}

uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx::bench;
  std::string dev, src = "10.201.0.2", dst = "198.18.0.2", sinkNetns;
  size_t size = 1280;
  long count = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--dev") dev = v;
    else if (a == "--size") size = std::stoul(v);
    else if (a == "--count") count = std::stol(v);
    else if (a == "--src") src = v;
    else if (a == "--dst") dst = v;
    else if (a == "--sink-netns") sinkNetns = v;
    else die("unknown option " + a);
  }
  if (dev.empty() || size < 28 || size > 65535 || count < 1 || count > 10'000'000) {
    die("usage: --dev NAME --size 28..65535 --count 1..10000000 [--src A] [--dst A]");
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(std::string("TUNSETIFF: ") + std::strerror(errno));

  std::vector<uint8_t> p(size, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  vx::protocol::putU16(&p[2], uint16_t(size));
  vx::protocol::putU32(&p[4], 0);
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  if (inet_pton(AF_INET, src.c_str(), &p[12]) != 1 || inet_pton(AF_INET, dst.c_str(), &p[16]) != 1) {
    die("bad address");
  }
  vx::protocol::putU16(&p[10], ipChecksum(p.data(), 20));
  vx::protocol::putU16(&p[20], 40000);
  vx::protocol::putU16(&p[22], 9);
  vx::protocol::putU16(&p[24], uint16_t(size - 20));
  p[26] = p[27] = 0;  // no UDP checksum

  // The receiver: bound before the first write, drains until every datagram has come or
  // the writes are over and nothing more arrives for a while.
  std::atomic<bool> bound{false}, done{false};
  std::atomic<long> received{0};
  std::string sinkError;
  std::thread sink([&] {
    if (!sinkNetns.empty()) {
      const int ns = ::open(("/var/run/netns/" + sinkNetns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        sinkError = "setns " + sinkNetns + ": " + std::strerror(errno);
        bound = true;
        return;
      }
      ::close(ns);
    }
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
    int big = 8 << 20;
    (void)setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 200000};
    (void)setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      sinkError = std::string("bind: ") + std::strerror(errno);
      bound = true;
      return;
    }
    bound = true;
    std::vector<uint8_t> buf(65536);
    while (received.load() < count) {
      const ssize_t r = ::recv(u, buf.data(), buf.size(), 0);
      if (r < 0 && done.load()) break;
      if (r >= 0) received.fetch_add(1);
    }
    ::close(u);
  });
  while (!bound.load()) usleep(1000);
  if (!sinkError.empty()) die(sinkError);

  std::vector<int64_t> each;
  each.reserve(size_t(count));
  const int64_t start = nowNs();
  for (long i = 0; i < count; ++i) {
    const int64_t t0 = nowNs();
    const ssize_t w = ::write(fd, p.data(), p.size());
    const int64_t t1 = nowNs();
    if (w != ssize_t(p.size())) die(std::string("write: ") + std::strerror(errno));
    each.push_back(t1 - t0);
  }
  const int64_t total = nowNs() - start;
  done = true;
  sink.join();
  std::printf("tunwrite size=%zu count=%ld received=%ld mean_us=%.2f p50_us=%.2f p99_us=%.2f\n",
              size, count, received.load(), double(total) / double(count) / 1e3,
              quantile(each, 0.5) / 1e3, quantile(each, 0.99) / 1e3);
  ::close(fd);
  return 0;
}
