// Transaction load generator, and the raw ping-pong that bounds any one-request-at-a-time
// protocol on the same path.
//
//   vexlor_loadgen txn --port P --token T --sessions N --size S --seconds D --server-pid PID
//       N sessions against a server in mock-echo mode, one thread each, each with an upload
//       and a download connection. Every round is a PUSH of one S-byte IPv4 packet (whole, in
//       one fragment) and then a PULL of its echo, which is queued by then: two transactions.
//   vexlor_loadgen txn --raw ...
//       The same frames, byte for byte, against `raw-server`, which reads a request frame and
//       answers with a response frame of the length the request's reserved word asks for
//       (7 for a PUSH's ACK, 9 + S for a PULL's DATA), without looking at anything else.
//   vexlor_loadgen txn --push-only ...
//       PUSH transactions only, for a server with a real TUN: the packets go to 198.18.0.2
//       port 9 and are not echoed.
//   vexlor_loadgen txn --raw --pull-only ...
//       PULL-shaped transactions only, against raw-server.
//   vexlor_loadgen txn ... --label NAME
//       Names the result line's mode (vexlor or raw otherwise), for a raw run against
//       epoll-server.
//   vexlor_loadgen raw-server --port P --seconds D
//       That server: a thread per connection, blocking reads and writes. Ends after D s.
//   vexlor_loadgen epoll-server --port P --seconds D [--threads T]
//       The same answers from the least an event-driven server does: T threads (one per
//       CPU by default) with an epoll set each, connections spread over them round robin,
//       registered once for level-triggered readability; per readiness one receive, the
//       answers to every whole frame received, and back to epoll_wait. The floor of a server
//       like ours, which on top of it parses, dispatches, times out and re-arms.
//       --rearm: edge-triggered instead, and the readiness re-armed with epoll_ctl after
//       every receive, as Asio does for each wait: what that one call costs.
//
// Results are one line of key=value pairs on standard output. Latencies are measured per
// transaction from just before the request is sent to the moment its whole response has
// arrived; the server's CPU time comes from /proc/<pid>/stat over the measured window only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::bench {
namespace {

using protocol::Bytes;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string token = "bench-token";
  int sessions = 1;
  size_t size = 1280;
  double seconds = 2.0;
  double warmup = 0.3;
  int serverPid = 0;
  bool raw = false;
  bool pushOnly = false;  // against a server with a real TUN, where nothing echoes
  bool pullOnly = false;  // raw only: consecutive PULL-shaped transactions
  int threads = 0;        // epoll-server: 0 is one per CPU
  bool rearm = false;     // epoll-server: edge-triggered, re-armed after every receive
  std::string label;      // the mode= of the result line; vexlor or raw when empty
  uint32_t salt = 1;
};

// A bound on the work of one thread, whatever the clock says.
constexpr uint64_t kMaxRoundsPerThread = 20'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vexlor_loadgen: %s\n", what.c_str());
  std::exit(1);
}

// Phases of a run, set by the main thread: warming up, measuring, stopping.
std::atomic<int> phase{0};
std::atomic<int> ready{0};
std::atomic<int> failed{0};

struct ThreadResult {
  std::vector<int64_t> push;  // latencies in ns, measured phase only
  std::vector<int64_t> pull;
  std::string error;
};

// One transaction: the frame goes out, its response comes back whole. False on a broken
// stream or a response with another request ID.
bool transact(int fd, uint32_t id, const Bytes& frame, std::vector<uint8_t>& in, size_t* got) {
  if (!sendAll(fd, frame.data(), frame.size())) return false;
  const size_t n = recvResponse(fd, in);
  if (n == 0 || protocol::getU32(in.data() + 2) != id) return false;
  protocol::XorInPlace(in.data() + protocol::kResponseHeaderSize, n - protocol::kResponseHeaderSize);
  *got = n;
  return true;
}

Bytes requestFrame(uint32_t id, const Bytes& payload, uint32_t reserved) {
  Result<Bytes> f = protocol::EncodeRequestFrame(id, payload);
  if (!f) die(f.error().message());
  Bytes frame = std::move(f).value();
  protocol::putU32(frame.data() + 6, reserved);  // the raw server's answer length
  return frame;
}

void sessionThread(const Options& o, uint32_t k, ThreadResult* out) {
  const BenchSession s = benchSession(k, o.salt);
  const int up = connectTCP(o.host.c_str(), o.port);
  const int down = connectTCP(o.host.c_str(), o.port);
  if (up < 0 || down < 0) {
    out->error = "connect failed";
    failed.fetch_add(1);
    ready.fetch_add(1);
    return;
  }
  std::vector<uint8_t> in(64 * 1024);
  uint32_t id = k << 20;
  size_t got = 0;
  if (!o.raw) {
    Result<Bytes> open = protocol::BuildVPNOpen(s.sid, o.token, s.ipv4, s.ipv6, 1280);
    if (!open) die(open.error().message());
    const Bytes f = requestFrame(++id, *open, 0);
    if (!transact(up, id, f, in, &got) ||
        in[protocol::kResponseHeaderSize] != protocol::kReplyOpened) {
      out->error = "OPEN failed";
      failed.fetch_add(1);
      ready.fetch_add(1);
      return;
    }
  }
  ready.fetch_add(1);
  out->push.reserve(1 << 20);
  out->pull.reserve(1 << 20);

  const Bytes packet = udpPacket(s.ipv4, o.size, uint8_t(k));
  uint32_t upSeq = 0;
  uint32_t downSeq = 0;
  for (uint64_t round = 0; round < kMaxRoundsPerThread; ++round) {
    const int ph = phase.load(std::memory_order_relaxed);
    if (ph == 2) break;
    if (o.pullOnly) {
      Result<Bytes> pull = protocol::BuildVPNPull(s.sid, downSeq - 1, downSeq, 0, 65535);
      if (!pull) die(pull.error().message());
      const Bytes qf = requestFrame(++id, *pull, uint32_t(9 + o.size));
      const int64_t t2 = nowNs();
      if (!transact(down, id, qf, in, &got)) {
        out->error = "PULL failed";
        break;
      }
      const int64_t t3 = nowNs();
      if (ph == 1 && phase.load(std::memory_order_relaxed) == 1) out->pull.push_back(t3 - t2);
      continue;
    }
    // The frames are built each time, as a client builds them.
    Result<Bytes> push = protocol::BuildVPNPush(s.sid, upSeq, 0, int64_t(o.size), packet);
    if (!push) die(push.error().message());
    const Bytes pf = requestFrame(++id, *push, 7);
    int64_t t0 = nowNs();
    if (!transact(up, id, pf, in, &got)) {
      out->error = "PUSH failed";
      break;
    }
    int64_t t1 = nowNs();
    if (!o.raw) {
      Result<protocol::VPNAck> ack =
          protocol::ParseVPNAck(protocol::ByteView(in.data() + 10, got - 10));
      if (!ack || ack->seq != upSeq || ack->accepted != int64_t(o.size)) {
        out->error = ack ? "bad ACK" : "PUSH: " + ack.error().message();
        break;
      }
    }
    ++upSeq;
    if (o.pushOnly) {
      if (ph == 1 && phase.load(std::memory_order_relaxed) == 1) out->push.push_back(t1 - t0);
      continue;
    }

    Result<Bytes> pull = protocol::BuildVPNPull(s.sid, downSeq - 1, downSeq, 0, 65535);
    if (!pull) die(pull.error().message());
    const Bytes qf = requestFrame(++id, *pull, uint32_t(9 + o.size));
    const int64_t t2 = nowNs();
    if (!transact(down, id, qf, in, &got)) {
      out->error = "PULL failed";
      break;
    }
    const int64_t t3 = nowNs();
    if (!o.raw) {
      Result<protocol::VPNData> data =
          protocol::ParseVPNData(protocol::ByteView(in.data() + 10, got - 10));
      if (!data || data->empty || data->seq != downSeq || data->piece.size() != o.size) {
        out->error = data ? "bad DATA" : "PULL: " + data.error().message();
        break;
      }
    }
    ++downSeq;
    if (ph == 1 && phase.load(std::memory_order_relaxed) == 1) {
      out->push.push_back(t1 - t0);
      out->pull.push_back(t3 - t2);
    }
  }
  if (!out->error.empty()) failed.fetch_add(1);
  if (!o.raw) {
    // The next run opens sessions with the same addresses: give these back.
    const Bytes f = requestFrame(++id, protocol::BuildVPNClose(s.sid), 0);
    (void)transact(up, id, f, in, &got);
  }
  ::close(up);
  ::close(down);
}

int runTxn(const Options& o) {
  if (o.port == 0) die("--port is required");
  std::vector<ThreadResult> results(size_t(o.sessions));
  std::vector<std::thread> threads;
  threads.reserve(size_t(o.sessions));
  for (int k = 0; k < o.sessions; ++k) {
    threads.emplace_back(sessionThread, std::cref(o), uint32_t(k), &results[size_t(k)]);
  }
  const int64_t readyBy = nowNs() + 20'000'000'000;
  while (ready.load() < o.sessions && nowNs() < readyBy) usleep(1000);
  if (failed.load() != 0 || ready.load() < o.sessions) {
    phase.store(2);
    for (auto& t : threads) t.join();
    for (auto& r : results) {
      if (!r.error.empty()) die("session start: " + r.error);
    }
    die("sessions did not start in time");
  }
  usleep(useconds_t(o.warmup * 1e6));
  const double cpu0 = o.serverPid > 0 ? procCpuSeconds(o.serverPid) : -1;
  const int64_t t0 = nowNs();
  phase.store(1);
  usleep(useconds_t(o.seconds * 1e6));
  phase.store(2);
  const int64_t t1 = nowNs();
  const double cpu1 = o.serverPid > 0 ? procCpuSeconds(o.serverPid) : -1;
  for (auto& t : threads) t.join();

  std::vector<int64_t> push, pull, all;
  for (auto& r : results) {
    if (!r.error.empty()) die("session: " + r.error);
    push.insert(push.end(), r.push.begin(), r.push.end());
    pull.insert(pull.end(), r.pull.begin(), r.pull.end());
  }
  all = push;
  all.insert(all.end(), pull.begin(), pull.end());
  const double window = double(t1 - t0) / 1e9;
  const double txns = double(all.size());
  auto mean = [](const std::vector<int64_t>& v) {
    double sum = 0;
    for (int64_t x : v) sum += double(x);
    return v.empty() ? 0.0 : sum / double(v.size()) / 1e3;
  };
  const double cpuPerTx = (cpu0 >= 0 && cpu1 >= 0 && txns > 0) ? (cpu1 - cpu0) / txns * 1e6 : -1;
  std::printf(
      "txn mode=%s sessions=%d size=%zu tx_per_s=%.0f push_p50_us=%.1f push_p99_us=%.1f "
      "pull_p50_us=%.1f pull_p99_us=%.1f push_mean_us=%.1f pull_mean_us=%.1f p50_us=%.1f p99_us=%.1f server_cpu_us_per_tx=%.2f "
      "server_cpu_s=%.2f window_s=%.2f transactions=%.0f\n",
      !o.label.empty() ? o.label.c_str() : o.raw ? "raw" : "vexlor", o.sessions, o.size, txns / window, quantile(push, 0.5) / 1e3,
      quantile(push, 0.99) / 1e3, quantile(pull, 0.5) / 1e3, quantile(pull, 0.99) / 1e3, mean(push), mean(pull),
      quantile(all, 0.5) / 1e3, quantile(all, 0.99) / 1e3, cpuPerTx,
      cpu0 >= 0 ? cpu1 - cpu0 : -1.0, window, txns);
  return 0;
}

// ---- the raw ping-pong server ----

// The raw answer to one request frame `req`: a response frame with the request's ID and as
// many payload bytes as its reserved word asks for. False when it asks for too many.
bool rawAnswer(const uint8_t* req, std::vector<uint8_t>& out) {
  const uint32_t answer = protocol::getU32(req + 6);
  if (answer > protocol::kMaxFramePayload) return false;
  out.resize(protocol::kResponseHeaderSize + answer);
  out[0] = 0x4F;
  out[1] = 0x4B;
  std::memcpy(out.data() + 2, req + 2, 4);
  protocol::putU32(out.data() + 6, answer);
  return true;
}

void rawConn(int fd) {
  std::vector<uint8_t> in(64 * 1024);
  std::vector<uint8_t> out;
  for (;;) {
    const size_t n = recvRequest(fd, in);
    if (n == 0) break;
    if (!rawAnswer(in.data(), out)) break;
    if (!sendAll(fd, out.data(), out.size())) break;
  }
  ::close(fd);
}

// Listens on --host/--port and prints the port; the process ends by itself after --seconds.
int listenRaw(const Options& o) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  (void)setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1) die("bad --host");
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
    die(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening %u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  // Bounded life: the process ends by itself even if nobody stops it.
  std::thread([secs = o.seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    std::_Exit(0);
  }).detach();
  return lfd;
}

int acceptOne(int lfd) {
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setNoDelay(fd);
      return fd;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    die(std::string("accept: ") + std::strerror(errno));
  }
}

int runRawServer(const Options& o) {
  const int lfd = listenRaw(o);
  for (;;) std::thread(rawConn, acceptOne(lfd)).detach();
}

// ---- the minimal epoll server ----

struct EpollConn {
  int fd;
  std::vector<uint8_t> in;  // received, not yet answered
  size_t have = 0;
};

// One receive, then the answer to every whole frame it completed; false when the
// connection is done.
bool epollServe(EpollConn& c, std::vector<uint8_t>& out) {
  if (c.in.size() - c.have < 64 * 1024) c.in.resize(c.have + 64 * 1024);
  const ssize_t r = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, MSG_DONTWAIT);
  if (r == 0) return false;
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c.have += size_t(r);
  size_t at = 0;
  for (;;) {
    if (c.have - at < protocol::kRequestHeaderSize) break;
    const size_t len = protocol::kRequestHeaderSize + protocol::getU32(c.in.data() + at + 10);
    if (c.have - at < len) break;
    if (!rawAnswer(c.in.data() + at, out) || !sendAll(c.fd, out.data(), out.size())) return false;
    at += len;
  }
  std::memmove(c.in.data(), c.in.data() + at, c.have - at);
  c.have -= at;
  return true;
}

constexpr uint32_t kRearmEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;

void epollThread(int ep, bool rearm) {
  std::vector<uint8_t> out;
  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EpollConn*>(evs[i].data.ptr);
      if (!epollServe(*c, out)) {
        (void)::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        delete c;
      } else if (rearm) {
        epoll_event ev{};
        ev.events = kRearmEvents;
        ev.data.ptr = c;
        (void)::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
      }
    }
  }
}

int runEpollServer(const Options& o) {
  const int lfd = listenRaw(o);
  const unsigned n = o.threads > 0 ? unsigned(o.threads) : std::max(1u, std::thread::hardware_concurrency());
  std::vector<int> eps;
  for (unsigned i = 0; i < n; ++i) {
    eps.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(epollThread, eps.back(), o.rearm).detach();
  }
  for (size_t next = 0;; ++next) {
    auto* c = new EpollConn{acceptOne(lfd), {}, 0};
    epoll_event ev{};
    ev.events = o.rearm ? kRearmEvents : EPOLLIN;  // level-triggered: registered once
    ev.data.ptr = c;
    if (::epoll_ctl(eps[next % eps.size()], EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      ::close(c->fd);
      delete c;
    }
  }
}

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: vexlor_loadgen txn|raw-server|epoll-server [options]");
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
    else if (a == "--sessions") o.sessions = std::stoi(val());
    else if (a == "--size") o.size = size_t(std::stoul(val()));
    else if (a == "--seconds") o.seconds = std::stod(val());
    else if (a == "--warmup") o.warmup = std::stod(val());
    else if (a == "--server-pid") o.serverPid = std::stoi(val());
    else if (a == "--salt") o.salt = uint32_t(std::stoul(val()));
    else if (a == "--raw") o.raw = true;
    else if (a == "--push-only") o.pushOnly = true;
    else if (a == "--pull-only") o.pullOnly = true;
    else if (a == "--threads") o.threads = std::stoi(val());
    else if (a == "--label") o.label = val();
    else if (a == "--rearm") o.rearm = true;
    else die("unknown option " + a);
  }
  if (o.sessions < 1 || o.sessions > 4096) die("--sessions must be 1..4096");
  if (o.pullOnly && !o.raw) die("--pull-only needs --raw: nothing would be queued");
  if (o.pullOnly && o.pushOnly) die("--push-only and --pull-only exclude each other");
  if (o.size < 28 || o.size > 65535) die("--size must be 28..65535");
  // A run is bounded; the raw server may outlive several runs.
  const double most = (o.mode == "raw-server" || o.mode == "epoll-server") ? 3600 : 60;
  if (o.seconds <= 0 || o.seconds > most) die("--seconds out of range");
  return o;
}

}  // namespace
}  // namespace vx::bench

int main(int argc, char** argv) {
  using namespace vx::bench;
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = parse(argc, argv);
  if (o.mode == "txn") return runTxn(o);
  if (o.mode == "raw-server") return runRawServer(o);
  if (o.mode == "epoll-server") return runEpollServer(o);
  die("unknown mode " + o.mode);
}
