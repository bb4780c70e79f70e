// A link with a fixed delay, for benchmarks on a path with a real round trip (this kernel has
// no netem): joins two TUN devices, each made in a network namespace of its own, and carries
// every packet that one side sends out of its device into the other side's device after a
// fixed one-way delay, in order, in both directions. Each direction's queue is bounded in
// packets and bytes; a packet that finds it full is dropped, as a router's full queue drops
// it. Ends cleanly on SIGTERM or SIGINT (the devices go with it) and prints per direction
// what it carried, dropped and held at most.
//
//   vexlor_delayline --a NETNS:DEV --b NETNS:DEV --delay-ms MS
//                    [--queue-bytes N] [--queue-packets N] [--offload]
//
// NETNS is a name under /run/netns (as `ip netns add` makes them), or empty for the
// namespace this program runs in. The devices are made here (or attached to, when they
// exist already) and left down: the caller gives them addresses, MTU and queue length and
// sets them up. It prints "ready" once both exist. --offload lets the kernel hand over
// whole TCP segments of up to 64 KiB with their offload header (as a NIC with segmentation
// offload takes them), so that the line moves far more than the tunnels need on one core;
// the MTU is kept all the same, by the receiving stack or where the packet is forwarded.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
constexpr size_t kMaxPacket = 65536 + 10;  // the default offload header: 10 bytes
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

// One direction: reads what one device sends, holds each packet for the delay, then writes
// it into the other device. One thread, so the order is the order of reading.
class Direction {
 public:
  Direction(std::string name, int in, int out, Clock::duration delay, size_t maxBytes,
            size_t maxPackets)
      : name_(std::move(name)), in_(in), out_(out), delay_(delay), maxBytes_(maxBytes),
        maxPackets_(maxPackets), buf_(kMaxPacket) {}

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
                "max_queue_packets=%zu max_queue_bytes=%zu\n",
                name_.c_str(), (unsigned long long)packets_, (unsigned long long)bytes_,
                (unsigned long long)dropped_, (unsigned long long)writeErrors_, maxSeenPackets_,
                maxSeenBytes_);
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
      const size_t cost = size_t(n) + kPacketOverhead;
      if (queue_.size() >= maxPackets_ || queuedBytes_ + cost > maxBytes_) {
        ++dropped_;
        continue;
      }
      queue_.push_back({Clock::now() + delay_, std::vector<uint8_t>(buf_.data(), buf_.data() + n)});
      queuedBytes_ += cost;
      if (queue_.size() > maxSeenPackets_) maxSeenPackets_ = queue_.size();
      if (queuedBytes_ > maxSeenBytes_) maxSeenBytes_ = queuedBytes_;
    }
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
  std::vector<uint8_t> buf_;
  std::deque<Packet> queue_;
  size_t queuedBytes_ = 0, maxSeenPackets_ = 0, maxSeenBytes_ = 0;
  uint64_t packets_ = 0, bytes_ = 0, dropped_ = 0, writeErrors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Side a, b;
  bool haveA = false, haveB = false, offload = false;
  double delayMs = -1;
  // One gigabit per second for 100 ms and more: a direction's queue holds what is in flight
  // over the one-way delay, and TCP's bursts on top of that.
  size_t maxBytes = size_t(32) << 20;
  size_t maxPackets = 65536;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--offload") {
      offload = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + arg);
    const std::string v = argv[++i];
    char* end = nullptr;
    if (arg == "--a") {
      a = parseSide(v);
      haveA = true;
    } else if (arg == "--b") {
      b = parseSide(v);
      haveB = true;
    } else if (arg == "--delay-ms") {
      delayMs = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != 0 || !(delayMs >= 0 && delayMs <= 10000)) {
        die("--delay-ms wants 0..10000, got \"" + v + "\"");
      }
    } else if (arg == "--queue-bytes" || arg == "--queue-packets") {
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != 0 || n < 1 || n > (1ULL << 34)) {
        die(arg + " wants a positive count, got \"" + v + "\"");
      }
      (arg == "--queue-bytes" ? maxBytes : maxPackets) = size_t(n);
    } else {
      die("unknown option " + arg);
    }
  }
  if (!haveA || !haveB || delayMs < 0) {
    die("usage: --a NETNS:DEV --b NETNS:DEV --delay-ms MS [--queue-bytes N] "
        "[--queue-packets N] [--offload]");
  }
  if (a.netns == b.netns && a.dev == b.dev) die("--a and --b name the same device");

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
  Direction ab("a-b", fdA, fdB, delay, maxBytes, maxPackets);
  Direction ba("b-a", fdB, fdA, delay, maxBytes, maxPackets);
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
  std::printf("ready a=%s b=%s delay_ms=%g queue_bytes=%zu queue_packets=%zu offload=%d\n",
              a.dev.c_str(), b.dev.c_str(), delayMs, maxBytes, maxPackets, offload ? 1 : 0);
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
