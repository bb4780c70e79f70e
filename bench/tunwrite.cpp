// The cost of one TUN write: attaches to an existing TUN interface (made and configured by the
// caller) and writes COUNT IPv4/UDP packets of SIZE bytes from SRC to DST, one write each,
// timing every write. What a write costs depends on where the kernel sends the packet after
// it; the caller routes it the way the tunnel's own packets go.
//
//   vexlor_tunwrite --dev NAME --size SIZE --count COUNT --src A.B.C.D --dst A.B.C.D
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
  std::string dev, src = "10.201.0.2", dst = "198.18.0.2";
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
  std::printf("tunwrite size=%zu count=%ld mean_us=%.2f p50_us=%.2f p99_us=%.2f\n", size, count,
              double(total) / double(count) / 1e3, quantile(each, 0.5) / 1e3,
              quantile(each, 0.99) / 1e3);
  ::close(fd);
  return 0;
}
