// A link with a fixed delay, for benchmarks on a path with a real round trip (this kernel has
// no netem): joins two TUN devices, each made in a network namespace of its own, and carries
// every packet that one side sends out of its device into the other side's device after a
// fixed one-way delay, in order, in both directions. Each direction's queue is bounded in
// packets and bytes; a packet that finds it full is dropped, as a router's full queue drops
// it. Ends cleanly on SIGTERM or SIGINT (the devices go with it) and prints per direction
// what it carried, dropped and held at most.
//
//   vexlor_delayline --a NETNS:DEV --b NETNS:DEV --delay-ms MS
//                    [--queue-bytes N] [--queue-packets N] [--offload] [--seed N]
//                    [--loss PCT] [--rate-mbit R] [--rate-queue-bytes N]
//                    [--rate-queue-packets N]
//
// NETNS is a name under /run/netns (as `ip netns add` makes them), or empty for the
// namespace this program runs in. The devices are made here (or attached to, when they
// exist already) and left down: the caller gives them addresses, MTU and queue length and
// sets them up. It prints "ready" once both exist. --offload lets the kernel hand over
// whole TCP segments of up to 64 KiB with their offload header (as a NIC with segmentation
// offload takes them), so that the line moves far more than the tunnels need on one core;
// the MTU is kept all the same, by the receiving stack or where the packet is forwarded.
//
// A path worse than a long wire: --loss drops each packet at random with that probability
// (in percent, from a generator seeded by --seed, so a run can be repeated), and
// --rate-mbit serialises the packets at that rate through a queue of their own, a
// bottleneck router's (--rate-queue-bytes and --rate-queue-packets; by default what the
// rate carries in 100 ms), dropping what arrives while it is full; the delay follows the
// serialisation. The four take a suffix -ab or -ba for one direction only; plain, they set
// both (later options win). Both count wire packets: with --offload, a large segment that
// must lose a packet, or pass a limited rate, is cut into the packets the wire would carry
// (their checksums computed here), so a loss is one packet's and the rate paces packets,
// not bursts of 64 KiB.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexlor_delayline: %s\n", what.c_str());
  std::exit(2);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Largest packet a TUN device hands over: 64 KiB with offload, plus its offload header.
constexpr size_t kMaxPacket = 65536 + 10;  // the offload header: 10 bytes
// What one queued packet costs beyond its bytes (the vector and the deque slot), so that a
// flood of tiny packets is bounded by the byte limit as well.
constexpr size_t kPacketOverhead = 64;

struct Side {
  std::string netns, dev;
};

Side parseSide(const std::string& v) {
  const size_t colon = v.find(':');
  if (colon == std::string::npos) die("expected NETNS:DEV, got \"" + v + "\"");
  Side s{v.substr(0, colon), v.substr(colon + 1)};
  // The namespace name becomes a path: a plain name only.
  if (s.netns.find('/') != std::string::npos || s.netns == "." || s.netns == "..") {
    die("bad namespace name \"" + s.netns + "\"");
  }
  if (s.dev.empty() || s.dev.size() >= IFNAMSIZ || s.dev.find('/') != std::string::npos) {
    die("bad device name \"" + s.dev + "\"");
  }
  return s;
}

// Opens (or makes) the TUN device in the side's namespace; the descriptor stays bound to
// that namespace whatever this thread joins afterwards.
int openTun(const Side& s, bool offload) {
  int home = -1;
  if (!s.netns.empty()) {
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) die(errnoText("open /proc/self/ns/net"));
    const std::string path = "/run/netns/" + s.netns;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) die(errnoText("open " + path));
    if (setns(ns, CLONE_NEWNET) != 0) die(errnoText("setns " + path));
    ::close(ns);
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) die(errnoText("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, s.dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(errnoText("TUNSETIFF " + s.dev));
  if (offload) {
    const unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, flags) != 0) die(errnoText("TUNSETOFFLOAD " + s.dev));
  }
  if (home >= 0) {
    if (setns(home, CLONE_NEWNET) != 0) die(errnoText("setns back"));
    ::close(home);
  }
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
};

// The offload header a TUN device with IFF_VNET_HDR puts before each packet, in the host's
// byte order (the kernel's virtio_net.h does not compile as C++).
struct VnetHeader {
  uint8_t flags, gsoType;
  uint16_t hdrLen, gsoSize, csumStart, csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kGsoNone = 0, kGsoEcn = 0x80;

// What a direction does to its packets besides the delay.
struct Shape {
  double lossPct = 0;    // each wire packet is lost with this probability, in percent
  double rateMbit = 0;   // the rate packets leave at, Mbit/s of IP packets; 0: no limit
  size_t queueBytes = 0, queuePackets = 0;  // the rate's queue; 0: the default
  bool queueSet = false;                    // a queue size was given
};

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// The one's-complement sum of big-endian 16-bit words (a trailing odd byte padded), unfolded.
uint64_t sum16(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (; n >= 2; p += 2, n -= 2) sum += get16(p);
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}
uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

// Where the parts of a TCP segment lie: its IP header, then the TCP header, then payload.
struct TcpLayout {
  bool ok = false, v6 = false;
  size_t ipLen = 0, headerLen = 0;  // the IP header; IP and TCP headers together
};

TcpLayout tcpLayout(const uint8_t* p, size_t n) {
  TcpLayout l;
  if (n < 40) return l;
  if (p[0] >> 4 == 4) {
    l.ipLen = size_t(p[0] & 0x0F) * 4;
    if (l.ipLen < 20 || p[9] != IPPROTO_TCP) return l;
  } else if (p[0] >> 4 == 6) {
    // The kernel's large segments carry no extension headers; any other is passed whole.
    if (p[6] != IPPROTO_TCP) return l;
    l.ipLen = 40;
    l.v6 = true;
  } else {
    return l;
  }
  if (n < l.ipLen + 20) return l;
  const size_t tcpLen = size_t(p[l.ipLen + 12] >> 4) * 4;
  if (tcpLen < 20 || n < l.ipLen + tcpLen) return l;
  l.headerLen = l.ipLen + tcpLen;
  l.ok = true;
  return l;
}

// Wire packet i (of count) of a large TCP segment p (n bytes, mss payload bytes a packet),
// into out behind an offload header of hdr bytes (zero: no offload asked of the receiver).
// Each gets what the kernel's own segmentation gives it: its length, the next IPv4
// identification, its sequence number, FIN and PSH on the last only, CWR on the first only,
// and checksums computed whole, so the receiving stack checks them.
void cutSegment(const uint8_t* p, size_t n, const TcpLayout& l, size_t mss, size_t i,
                size_t count, size_t hdr, std::vector<uint8_t>& out) {
  const size_t off = l.headerLen + i * mss;
  const size_t chunk = std::min(mss, n - off);
  const size_t len = l.headerLen + chunk;
  out.assign(hdr + len, 0);
  uint8_t* q = out.data() + hdr;
  std::memcpy(q, p, l.headerLen);
  std::memcpy(q + l.headerLen, p + off, chunk);
  uint8_t* tcp = q + l.ipLen;
  const size_t tcpLen = len - l.ipLen;
  uint64_t pseudo = IPPROTO_TCP + tcpLen;
  if (l.v6) {
    put16(q + 4, uint32_t(tcpLen));
    pseudo = sum16(q + 8, 32, pseudo);
  } else {
    put16(q + 2, uint32_t(len));
    put16(q + 4, get16(p + 4) + uint32_t(i));
    put16(q + 10, 0);
    put16(q + 10, uint16_t(~fold(sum16(q, l.ipLen))));
    pseudo = sum16(q + 12, 8, pseudo);
  }
  put32(tcp + 4, get32(p + l.ipLen + 4) + uint32_t(i * mss));
  constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
  if (i + 1 < count) tcp[13] &= uint8_t(~(kFin | kPsh));
  if (i > 0) tcp[13] &= uint8_t(~kCwr);
  put16(tcp + 16, 0);
  put16(tcp + 16, uint16_t(~fold(sum16(tcp, tcpLen, pseudo))));
}

// One direction: reads what one device sends, holds each packet for the delay, then writes
// it into the other device. One thread, so the order is the order of reading. With a shape:
// each wire packet may be lost first, then waits in the rate's queue for its turn at the
// rate (or is dropped when that queue is full), then takes the delay.
class Direction {
 public:
  Direction(std::string name, int in, int out, Clock::duration delay, size_t maxBytes,
            size_t maxPackets, bool offload, const Shape& shape, uint64_t seed)
      : name_(std::move(name)), in_(in), out_(out), delay_(delay), maxBytes_(maxBytes),
        maxPackets_(maxPackets), offload_(offload), shape_(shape), rng_(seed),
        buf_(kMaxPacket) {
    if (shape_.rateMbit > 0) nsPerByte_ = 8e3 / shape_.rateMbit;
  }

  // Runs until stopFd becomes readable; false after an error on a device (its text in error).
  bool run(int stopFd, std::string& error) {
    for (;;) {
      if (!writeDue(error)) return false;
      pollfd fds[2] = {{in_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      timespec ts{};
      timespec* timeout = nullptr;
      if (!queue_.empty()) {
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            queue_.front().due - Clock::now());
        const int64_t ns = wait.count() > 0 ? wait.count() : 0;
        ts.tv_sec = time_t(ns / 1000000000);
        ts.tv_nsec = long(ns % 1000000000);
        timeout = &ts;
      }
      const int r = ppoll(fds, 2, timeout, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        error = errnoText("ppoll");
        return false;
      }
      if (fds[1].revents != 0) return true;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        error = name_ + ": the device went away";
        return false;
      }
      if ((fds[0].revents & POLLIN) && !readReady(error)) return false;
    }
  }

  void report() const {
    std::printf("delayline dir=%s packets=%llu bytes=%llu dropped=%llu write_errors=%llu "
                "max_queue_packets=%zu max_queue_bytes=%zu wire_packets=%llu lost=%llu "
                "tail_dropped=%llu split=%llu max_rate_queue_packets=%zu "
                "max_rate_queue_bytes=%zu\n",
                name_.c_str(), (unsigned long long)packets_, (unsigned long long)bytes_,
                (unsigned long long)dropped_, (unsigned long long)writeErrors_, maxSeenPackets_,
                maxSeenBytes_, (unsigned long long)wirePackets_, (unsigned long long)lost_,
                (unsigned long long)tailDropped_, (unsigned long long)split_,
                maxRatePackets_, maxRateBytes_);
  }

 private:
  // Reads what is there now (a bounded number, so that writes that fall due meanwhile are
  // not held up by a flood).
  bool readReady(std::string& error) {
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::read(in_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        error = errnoText(name_ + ": read");
        return false;
      }
      if (n == 0) return true;
      admit(size_t(n), Clock::now());
    }
    return true;
  }

  // One packet as read (with its offload header, if any): lost, dropped or queued.
  void admit(size_t n, Clock::time_point now) {
    const size_t hdr = offload_ ? sizeof(VnetHeader) : 0;
    if (n < hdr) return;  // not a packet
    const uint8_t* pkt = buf_.data() + hdr;
    const size_t len = n - hdr;
    VnetHeader vh{};
    if (hdr) std::memcpy(&vh, buf_.data(), sizeof vh);
    // A large TCP segment counts as the wire packets it stands for.
    size_t count = 1, mss = 0;
    TcpLayout layout;
    if (hdr && (vh.gsoType & ~kGsoEcn) != kGsoNone && vh.gsoSize > 0) {
      layout = tcpLayout(pkt, len);
      if (layout.ok && len > layout.headerLen) {
        mss = vh.gsoSize;
        count = (len - layout.headerLen + mss - 1) / mss;
      }
    }
    wirePackets_ += count;
    bool anyLost = false;
    if (shape_.lossPct > 0) {
      lostMark_.assign(count, 0);
      for (size_t i = 0; i < count; ++i) {
        if (std::uniform_real_distribution<double>(0, 100)(rng_) < shape_.lossPct) {
          lostMark_[i] = 1;
          anyLost = true;
          ++lost_;
        }
      }
    }
    if (count == 1) {
      if (!anyLost) pass(buf_.data(), n, hdr, now);
      return;
    }
    if (!anyLost && nsPerByte_ == 0) {
      // Whole, as the kernel gave it: none of its packets lost and no rate to pace them.
      enqueue(buf_.data(), n, now + delay_);
      return;
    }
    ++split_;
    for (size_t i = 0; i < count; ++i) {
      if (shape_.lossPct > 0 && lostMark_[i]) continue;
      cutSegment(pkt, len, layout, mss, i, count, hdr, seg_);
      pass(seg_.data(), seg_.size(), hdr, now);
    }
  }

  // One wire packet (n bytes with an offload header of hdr) through the rate, if any, and
  // into the delay.
  void pass(const uint8_t* p, size_t n, size_t hdr, Clock::time_point now) {
    if (nsPerByte_ == 0) {
      enqueue(p, n, now + delay_);
      return;
    }
    if (!hasRoom(n)) {
      ++dropped_;
      return;
    }
    Clock::time_point left;
    if (depart(n - hdr, now, left)) enqueue(p, n, left + delay_);
  }

  bool hasRoom(size_t n) const {
    return queue_.size() < maxPackets_ && queuedBytes_ + n + kPacketOverhead <= maxBytes_;
  }

  // Into the line's queue, or dropped when it is full.
  void enqueue(const uint8_t* p, size_t n, Clock::time_point due) {
    if (!hasRoom(n)) {
      ++dropped_;
      return;
    }
    queue_.push_back({due, std::vector<uint8_t>(p, p + n)});
    queuedBytes_ += n + kPacketOverhead;
    if (queue_.size() > maxSeenPackets_) maxSeenPackets_ = queue_.size();
    if (queuedBytes_ > maxSeenBytes_) maxSeenBytes_ = queuedBytes_;
  }

  // The rate's queue: a packet of wire bytes that arrives now leaves once those before it
  // and itself have been serialised; it is dropped (false) when the queue, what waits and
  // what is being sent, is full. The time it leaves goes to due.
  bool depart(size_t wire, Clock::time_point now, Clock::time_point& due) {
    while (!inRate_.empty() && inRate_.front().first <= now) {
      rateBytes_ -= inRate_.front().second;
      inRate_.pop_front();
    }
    if (inRate_.size() >= shape_.queuePackets || rateBytes_ + wire > shape_.queueBytes) {
      ++tailDropped_;
      return false;
    }
    const auto start = std::max(now, lastDeparture_);
    due = start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double, std::nano>(double(wire) * nsPerByte_));
    lastDeparture_ = due;
    inRate_.emplace_back(due, wire);
    rateBytes_ += wire;
    maxRatePackets_ = std::max(maxRatePackets_, inRate_.size());
    maxRateBytes_ = std::max(maxRateBytes_, rateBytes_);
    return true;
  }

  bool writeDue(std::string& error) {
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.front().due <= now) {
      Packet& p = queue_.front();
      const ssize_t n = ::write(out_, p.bytes.data(), p.bytes.size());
      if (n < 0) {
        // The receiving side refused this one packet (device down, no buffer): it is lost
        // as on a wire; a device that is gone (its namespace deleted) is the end.
        if (errno == EBADFD) {
          error = errnoText(name_ + ": write");
          return false;
        }
        ++writeErrors_;
      } else {
        ++packets_;
        bytes_ += p.bytes.size();
      }
      queuedBytes_ -= p.bytes.size() + kPacketOverhead;
      queue_.pop_front();
    }
    return true;
  }

  std::string name_;
  int in_, out_;
  Clock::duration delay_;
  size_t maxBytes_, maxPackets_;
  bool offload_;
  Shape shape_;
  double nsPerByte_ = 0;  // the rate's serialisation time; 0: no rate
  std::mt19937_64 rng_;
  std::vector<uint8_t> buf_, seg_;
  std::vector<uint8_t> lostMark_;
  std::deque<Packet> queue_;
  size_t queuedBytes_ = 0, maxSeenPackets_ = 0, maxSeenBytes_ = 0;
  // In the rate's queue: when each packet has left it, and its wire bytes.
  std::deque<std::pair<Clock::time_point, size_t>> inRate_;
  size_t rateBytes_ = 0, maxRatePackets_ = 0, maxRateBytes_ = 0;
  Clock::time_point lastDeparture_{};
  uint64_t packets_ = 0, bytes_ = 0, dropped_ = 0, writeErrors_ = 0;
  uint64_t wirePackets_ = 0, lost_ = 0, tailDropped_ = 0, split_ = 0;
};

// A number from an option's value, within [lo, hi]; dies with the option's name otherwise.
double parseNumber(const std::string& arg, const std::string& v, double lo, double hi) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || end == v.c_str() || *end != 0 || !(d >= lo && d <= hi)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", lo, hi);
    die(arg + " wants " + range + ", got \"" + v + "\"");
  }
  return d;
}

size_t parseCount(const std::string& arg, const std::string& v) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || v[0] == '-' || end == v.c_str() || *end != 0 || n < 1 || n > (1ULL << 34)) {
    die(arg + " wants a positive count, got \"" + v + "\"");
  }
  return size_t(n);
}

}  // namespace

int main(int argc, char** argv) {
  Side a, b;
  bool haveA = false, haveB = false, offload = false;
  double delayMs = -1;
  // One gigabit per second for 100 ms and more: a direction's queue holds what is in flight
  // over the one-way delay, and TCP's bursts on top of that.
  size_t maxBytes = size_t(32) << 20;
  size_t maxPackets = 65536;
  uint64_t seed = 1;
  Shape shapes[2];  // a to b, b to a
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--offload") {
      offload = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + arg);
    const std::string v = argv[++i];
    // The path's shape: plain for both directions, -ab or -ba for one.
    std::string base = arg;
    int first = 0, last = 1;
    if (base.size() > 3 && (base.compare(base.size() - 3, 3, "-ab") == 0 ||
                            base.compare(base.size() - 3, 3, "-ba") == 0)) {
      first = last = base.compare(base.size() - 3, 3, "-ab") == 0 ? 0 : 1;
      base.resize(base.size() - 3);
    }
    if (base == "--loss" || base == "--rate-mbit" || base == "--rate-queue-bytes" ||
        base == "--rate-queue-packets") {
      double d = 0;
      size_t n = 0;
      if (base == "--loss") d = parseNumber(arg, v, 0, 100);
      if (base == "--rate-mbit") d = parseNumber(arg, v, 0.001, 1e6);
      if (base == "--rate-queue-bytes" || base == "--rate-queue-packets") n = parseCount(arg, v);
      for (int k = first; k <= last; ++k) {
        Shape& s = shapes[k];
        if (base == "--loss") s.lossPct = d;
        if (base == "--rate-mbit") s.rateMbit = d;
        if (base == "--rate-queue-bytes") s.queueBytes = n;
        if (base == "--rate-queue-packets") s.queuePackets = n;
        if (n) s.queueSet = true;
      }
      continue;
    }
    if (arg == "--a") {
      a = parseSide(v);
      haveA = true;
    } else if (arg == "--b") {
      b = parseSide(v);
      haveB = true;
    } else if (arg == "--delay-ms") {
      delayMs = parseNumber(arg, v, 0, 10000);
    } else if (arg == "--queue-bytes" || arg == "--queue-packets") {
      (arg == "--queue-bytes" ? maxBytes : maxPackets) = parseCount(arg, v);
    } else if (arg == "--seed") {
      char* end = nullptr;
      seed = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || end == v.c_str() || *end != 0) {
        die("--seed wants a number, got \"" + v + "\"");
      }
    } else {
      die("unknown option " + arg);
    }
  }
  if (!haveA || !haveB || delayMs < 0) {
    die("usage: --a NETNS:DEV --b NETNS:DEV --delay-ms MS [--queue-bytes N] "
        "[--queue-packets N] [--offload] [--seed N] [--loss[-ab|-ba] PCT] "
        "[--rate-mbit[-ab|-ba] R] [--rate-queue-bytes[-ab|-ba] N] "
        "[--rate-queue-packets[-ab|-ba] N]");
  }
  if (a.netns == b.netns && a.dev == b.dev) die("--a and --b name the same device");
  for (Shape& s : shapes) {
    if (s.rateMbit == 0) {
      if (s.queueSet) die("a queue for the rate (--rate-queue-*) needs --rate-mbit");
      continue;
    }
    // By default the queue holds what the rate carries in 100 ms (a full packet at least).
    if (s.queueBytes == 0) s.queueBytes = std::max(size_t(s.rateMbit * 1e6 / 8 / 10), kMaxPacket);
    if (s.queuePackets == 0) s.queuePackets = maxPackets;
  }

  // The timer wake-ups are the delay: no slack on them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Every thread blocks the stop signals; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const int fdA = openTun(a, offload);
  const int fdB = openTun(b, offload);
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) die(errnoText("eventfd"));

  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(delayMs));
  // Each direction draws its losses from a generator of its own, so that one direction's
  // traffic does not change which packets the other loses.
  Direction ab("a-b", fdA, fdB, delay, maxBytes, maxPackets, offload, shapes[0], seed * 2);
  Direction ba("b-a", fdB, fdA, delay, maxBytes, maxPackets, offload, shapes[1], seed * 2 + 1);
  std::string errAb, errBa;
  std::atomic<bool> failed{false};
  auto runOne = [&](Direction& d, std::string& err) {
    if (!d.run(stopFd, err)) {
      failed = true;
      kill(getpid(), SIGTERM);  // wakes the main thread, which stops the other direction
    }
  };
  std::thread t1(runOne, std::ref(ab), std::ref(errAb));
  std::thread t2(runOne, std::ref(ba), std::ref(errBa));
  std::printf("ready a=%s b=%s delay_ms=%g queue_bytes=%zu queue_packets=%zu offload=%d seed=%llu",
              a.dev.c_str(), b.dev.c_str(), delayMs, maxBytes, maxPackets, offload ? 1 : 0,
              (unsigned long long)seed);
  for (int k = 0; k < 2; ++k) {
    const Shape& s = shapes[k];
    const char* dir = k == 0 ? "ab" : "ba";
    std::printf(" loss_pct_%s=%g rate_mbit_%s=%g", dir, s.lossPct, dir, s.rateMbit);
    if (s.rateMbit > 0) {
      std::printf(" rate_queue_bytes_%s=%zu rate_queue_packets_%s=%zu", dir, s.queueBytes, dir,
                  s.queuePackets);
    }
  }
  std::printf("\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  const uint64_t one = 1;
  if (::write(stopFd, &one, sizeof one) != sizeof one) die(errnoText("eventfd write"));
  t1.join();
  t2.join();
  ab.report();
  ba.report();
  for (const std::string* e : {&errAb, &errBa}) {
    if (!e->empty()) std::fprintf(stderr, "vexlor_delayline: %s\n", e->c_str());
  }
  ::close(fdA);
  ::close(fdB);
  return failed ? 1 : 0;
}
