// Scale benchmarks against a running server, from one thread with epoll.
//
//   vexlor_scale idle --port P --count N --server-pid PID
//       Opens N TCP connections and leaves them idle; prints the server's RSS before and
//       once it has accepted them all. With --answered, each connection is first answered
//       once (one request and its error reply) and then left idle, as a lane's connection
//       between two requests; with --tls-pin SHA256 they are TLS connections to a server
//       with that pinned key, each with its handshake done and one request answered.
//   vexlor_scale poll --port P --sessions N --server-pid PID [--wake M]
//       Opens N sessions, each with one connection that keeps a PULL waiting (a new one after
//       every EMPTY); prints the server's RSS while they all poll. With --wake, it then sends
//       M UDP datagrams one at a time, each to the VPN address of another session, and times
//       each from the send to the arrival of its DATA at that session's connection: the
//       kernel's route into the server's TUN, the TUN reader, the queue, the wake-up of the
//       waiting poll and the DATA's way back. This needs the server's real TUN, so the
//       program runs in the server's network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"
#include "internal/tls/tls.h"
#include "tests/support/idle_connections.h"

namespace vx::bench {
namespace {

using protocol::Bytes;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string token = "bench-token";
  int count = 15000;
  int sessions = 1000;
  int wake = 0;
  int serverPid = 0;
  double hold = 2.0;
  bool answered = false;          // idle: each connection answered once first
  std::optional<tls::Pin> tlsPin;  // idle: TLS connections, the server's key pinned
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexlor_scale: %s\n", what.c_str());
  std::exit(1);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int openFds(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

void sleepSeconds(double s) { usleep(useconds_t(s * 1e6)); }

// Connections answered once (plain or TLS), opened the way the TLS tests open them. 200 of
// them first, closed again, so that what the server sets up once (its first TLS handshake,
// the threads' allocator caches) is in the figure before; the server is given a moment to
// close its ends of those.
int runIdleAnswered(const Options& o) {
  raiseFileLimit();
  const char* kind = o.tlsPin ? "tls" : "answered";
  {
    testing::IdleSet warm;
    if (testing::openIdle(warm, o.port, 200, o.tlsPin, o.host) != 200) die("warm-up failed");
  }
  sleepSeconds(0.5);
  const long before = procRssKiB(o.serverPid);
  testing::IdleSet set;
  const int64_t t0 = nowNs();
  const int answered = testing::openIdle(set, o.port, o.count, o.tlsPin, o.host);
  const double openSeconds = double(nowNs() - t0) / 1e9;
  sleepSeconds(o.hold);
  const long rss = procRssKiB(o.serverPid);
  std::printf("idle kind=%s connections=%d accepted=%d rss_before_kib=%ld rss_kib=%ld "
              "per_conn_bytes=%.0f open_s=%.1f\n",
              kind, o.count, answered, before, rss,
              answered > 0 ? double(rss - before) * 1024.0 / answered : 0.0, openSeconds);
  return 0;
}

int runIdle(const Options& o) {
  if (o.answered || o.tlsPin) return runIdleAnswered(o);
  raiseFileLimit();
  const long before = procRssKiB(o.serverPid);
  const int fdsBefore = openFds(o.serverPid);
  std::vector<int> fds;
  fds.reserve(size_t(o.count));
  for (int i = 0; i < o.count; ++i) {
    const int fd = connectTCP(o.host.c_str(), o.port);
    if (fd < 0) die("connect " + std::to_string(i) + ": " + std::strerror(errno));
    fds.push_back(fd);
  }
  // Accepted once the server holds a descriptor for each of them (bounded wait).
  const int64_t until = nowNs() + 20'000'000'000;
  while (openFds(o.serverPid) < fdsBefore + o.count && nowNs() < until) usleep(20000);
  // Descriptors the server opened meanwhile for itself would count too: cap at the count.
  const int accepted = std::min(o.count, openFds(o.serverPid) - fdsBefore);
  sleepSeconds(o.hold);
  const long rss = procRssKiB(o.serverPid);
  std::printf("idle kind=bare connections=%d accepted=%d rss_before_kib=%ld rss_kib=%ld per_conn_bytes=%.0f\n",
              o.count, accepted, before, rss,
              accepted > 0 ? double(rss - before) * 1024.0 / accepted : 0.0);
  for (int fd : fds) ::close(fd);
  return 0;
}

// One session's connection in poll mode.
struct Conn {
  int fd = -1;
  BenchSession s;
  std::vector<uint8_t> in;
  size_t have = 0;
  uint32_t id = 0;
  uint32_t downSeq = 0;
  bool opened = false;
  int64_t empties = 0;
};

bool sendFrame(Conn& c, const Bytes& payload) {
  Result<Bytes> f = protocol::EncodeRequestFrame(++c.id, payload);
  if (!f) die(f.error().message());
  return sendAll(c.fd, f->data(), f->size());
}

bool sendPull(Conn& c) {
  Result<Bytes> p = protocol::BuildVPNPull(c.s.sid, c.downSeq - 1, c.downSeq, 0, 65535);
  if (!p) die(p.error().message());
  return sendFrame(c, *p);
}

// Reads what is there; returns the payload of a complete response frame (unscrambled) or
// an empty vector when it is not complete yet. Dies on a broken connection.
bool readResponse(Conn& c, std::vector<uint8_t>& payload) {
  for (;;) {
    if (c.in.size() < c.have + 65536) c.in.resize(c.have + 65536);
    const ssize_t r = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      die(std::string("recv: ") + std::strerror(errno));
    }
    if (r == 0) die("server closed a connection");
    c.have += size_t(r);
  }
  if (c.have < protocol::kResponseHeaderSize) return false;
  const size_t want = protocol::kResponseHeaderSize + protocol::getU32(c.in.data() + 6);
  if (c.have < want) return false;
  if (c.have > want) die("more than one response at once");
  if (protocol::getU32(c.in.data() + 2) != c.id) die("request ID mismatch");
  payload.assign(c.in.begin() + protocol::kResponseHeaderSize, c.in.begin() + ptrdiff_t(want));
  protocol::XorInPlace(payload.data(), payload.size());
  c.have = 0;
  return true;
}

int runPoll(const Options& o) {
  raiseFileLimit();
  const long before = procRssKiB(o.serverPid);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(size_t(o.sessions));
  for (int k = 0; k < o.sessions; ++k) {
    Conn& c = conns[size_t(k)];
    c.s = benchSession(uint32_t(k), 7);
    c.fd = connectTCP(o.host.c_str(), o.port);
    if (c.fd < 0) die("connect: " + std::string(std::strerror(errno)));
    Result<Bytes> open = protocol::BuildVPNOpen(c.s.sid, o.token, c.s.ipv4, c.s.ipv6, 1280);
    if (!open) die(open.error().message());
    if (!sendFrame(c, *open)) die("send OPEN");
    std::vector<uint8_t> in;
    if (recvResponse(c.fd, in) == 0) die("no OPENED");
    protocol::XorInPlace(in.data() + 10, in.size() - 10);
    if (in[10] != protocol::kReplyOpened) die("OPEN refused");
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(k);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    if (!sendPull(c)) die("send PULL");
  }

  std::vector<epoll_event> events(1024);
  std::vector<uint8_t> payload;
  int64_t lost = 0;
  std::vector<int64_t> wakeNs;
  int waitingFor = -1;
  int64_t sentAt = 0;
  // Serves every connection that has something: EMPTY is answered with the same PULL, DATA
  // with the next one. Returns when `untilNs` passes.
  auto serve = [&](int64_t untilNs) {
    for (;;) {
      const int64_t left = untilNs - nowNs();
      if (left <= 0) return;
      const int n = epoll_wait(ep, events.data(), int(events.size()), int(left / 1000000) + 1);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns[events[size_t(i)].data.u32];
        if (!readResponse(c, payload)) continue;
        const int64_t at = nowNs();
        Result<protocol::VPNData> d = protocol::ParseVPNData(payload);
        if (!d) die("PULL: " + d.error().message());
        if (d->empty) {
          ++c.empties;
        } else {
          if (int(events[size_t(i)].data.u32) == waitingFor && d->piece.size() >= 36) {
            int64_t t0 = 0;
            std::memcpy(&t0, d->piece.data() + 28, sizeof t0);
            if (t0 == sentAt) {
              wakeNs.push_back(at - t0);
              waitingFor = -1;
            }
          }
          ++c.downSeq;
        }
        if (!sendPull(c)) die("send PULL");
      }
      if (waitingFor < 0 && sentAt != 0) return;
    }
  };
  serve(nowNs() + int64_t(o.hold * 1e9));
  const long rss = procRssKiB(o.serverPid);
  int64_t empties = 0;
  for (auto& c : conns) empties += c.empties;
  std::printf("poll sessions=%d rss_before_kib=%ld rss_kib=%ld per_session_bytes=%.0f "
              "empty_replies=%lld\n",
              o.sessions, before, rss, double(rss - before) * 1024.0 / o.sessions,
              static_cast<long long>(empties));
  std::fflush(stdout);

  if (o.wake > 0) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < o.wake; ++i) {
      const int k = int((uint64_t(i) * 7919u) % uint64_t(o.sessions));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9);
      std::memcpy(&a.sin_addr, conns[size_t(k)].s.ipv4.bytes(), 4);
      uint8_t msg[64] = {};
      waitingFor = k;
      sentAt = nowNs();
      std::memcpy(msg, &sentAt, sizeof sentAt);
      if (::sendto(udp, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        die(std::string("sendto: ") + std::strerror(errno));
      }
      serve(nowNs() + 1'000'000'000);
      if (waitingFor >= 0) {
        ++lost;
        waitingFor = -1;
      }
      // A short pause so the next sample finds every poll parked again.
      sentAt = 0;
      serve(nowNs() + 200'000);
    }
    ::close(udp);
    const double p50 = quantile(wakeNs, 0.5) / 1e3;  // sorts: the maximum is last after it
    const double p99 = quantile(wakeNs, 0.99) / 1e3;
    const double most = wakeNs.empty() ? 0.0 : double(wakeNs.back()) / 1e3;
    std::printf("wake polls=%d samples=%zu lost=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
                o.sessions, wakeNs.size(), static_cast<long long>(lost), p50, p99, most);
  }
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  return 0;
}

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: vexlor_scale idle|poll [options]");
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = val();
    else if (a == "--port") o.port = uint16_t(std::stoi(val()));
    else if (a == "--token") o.token = val();
    else if (a == "--count") o.count = std::stoi(val());
    else if (a == "--sessions") o.sessions = std::stoi(val());
    else if (a == "--wake") o.wake = std::stoi(val());
    else if (a == "--server-pid") o.serverPid = std::stoi(val());
    else if (a == "--hold") o.hold = std::stod(val());
    else if (a == "--answered") o.answered = true;
    else if (a == "--tls-pin") {
      Result<tls::Pin> pin = tls::parsePin(val());
      if (!pin) die("--tls-pin: " + pin.error().message());
      o.tlsPin = *pin;
    }
    else die("unknown option " + a);
  }
  if (o.port == 0 || o.serverPid <= 0) die("--port and --server-pid are required");
  if (o.count < 1 || o.count > 30000) die("--count must be 1..30000");
  if (o.sessions < 1 || o.sessions > 20000) die("--sessions must be 1..20000");
  if (o.wake < 0 || o.wake > 100000) die("--wake must be 0..100000");
  if (o.hold < 0 || o.hold > 30) die("--hold must be 0..30");
  return o;
}

}  // namespace
}  // namespace vx::bench

int main(int argc, char** argv) {
  using namespace vx::bench;
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = parse(argc, argv);
  if (o.mode == "idle") return runIdle(o);
  if (o.mode == "poll") return runPoll(o);
  die("unknown mode " + o.mode);
}
