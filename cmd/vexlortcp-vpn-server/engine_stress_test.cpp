// Many tasks on several sessions at once, as in the running server: uploads that go out
// through a fake TUN and come back through the TUN reader, return packets queued from plain
// threads, long polls on strands of a multi-threaded io_context, and sessions removed by
// CLOSE and by the expiry sweep underneath all of it. Every packet carries the identifier of
// the session it was made for; no pull may ever see one made for another session.
// The second test runs the server's own accept loop and connection services on four io
// threads against blocking clients on loopback sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/listener.h"
#include "cmd/vexlortcp-vpn-server/tun_reader.h"
#include "internal/protocol/codec.h"
#include "tests/support/vpn_test_client.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using vx::testing::ClientOptions;
using vx::testing::ReadEnd;
using vx::testing::VpnTestClient;

constexpr int kSlots = 6;
constexpr size_t kPacket = 100;
constexpr uint8_t kEchoed = 1, kDirect = 2;

struct Slot {
  std::mutex m;
  std::shared_ptr<vpnSession> cur;
  int gen = 0;
};

// The session of generation `gen` in slot k: its own identifier and addresses, never reused,
// so a packet that outlives its session can only be dropped, never land elsewhere.
struct Ident {
  protocol::VPNSessionID sid;
  IPAddr v4, v6;
};
Ident identOf(int k, int gen) {
  Ident id;
  id.sid = sidOf(static_cast<uint8_t>(k), static_cast<uint8_t>(gen), 0x5A, 0);
  id.v4 = IPAddr::v4(10, 123, static_cast<uint8_t>(gen + 1), static_cast<uint8_t>(k + 2));
  uint8_t b[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72};
  b[13] = static_cast<uint8_t>(gen + 1);
  b[15] = static_cast<uint8_t>(k + 2);
  id.v6 = IPAddr::v6(b);
  return id;
}

std::vector<uint8_t> taggedPacket(const IPAddr& src, const IPAddr& dst,
                                  const protocol::VPNSessionID& sid, uint8_t kind) {
  auto p = ipv4Packet(src, dst, kPacket);
  std::copy(sid.begin(), sid.end(), p.begin() + 20);
  p[36] = kind;
  return p;
}

TEST(EngineStress, NoPacketReachesAnotherSession) {
  TunSocketPair pair;
  asio::io_context io;
  debugStats stats;
  auto tun = newFdTunDevice(pair.handOver(), "stress");
  auto mgr = vpnManager::newVPNManager(io, {.sink = newTunWriter(tun, false),
                                           .maxChunk = 512,
                                           .maxPackets = 64,
                                           .pollWait = 20ms,
                                           .timeout = 80ms,
                                           .debug = &stats,
                                           .sweepPeriod = 20ms});
  TunReader reader(tun, *mgr, &stats);
  std::array<Slot, kSlots> slots;
  std::atomic<bool> stop{false}, kernelStop{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> misrouted{0}, unexpected{0}, echoed{0}, direct{0};
  std::mutex whyMu;
  std::string why;  // the first unexpected outcome, for the failure message
  auto note = [&](const std::string& what) {
    ++unexpected;
    std::lock_guard<std::mutex> lock(whyMu);
    if (why.empty()) why = what;
  };

  auto open = [&](int k) -> std::shared_ptr<vpnSession> {
    std::lock_guard<std::mutex> lock(slots[k].m);
    const Ident id = identOf(k, ++slots[k].gen);
    auto s = mgr->addOrGet(id.sid, id.v4, id.v6, 1280);
    if (!s) {
      note("open: " + s.error().message());
      return nullptr;
    }
    slots[k].cur = *s;
    return *s;
  };
  auto current = [&](int k) {
    std::lock_guard<std::mutex> lock(slots[k].m);
    return slots[k].cur;
  };

  // The "kernel": answers every packet written to the TUN by swapping its addresses.
  std::thread kernel([&] {
    std::vector<uint8_t> buf(65535);
    while (!kernelStop) {
      pollfd p{pair.peer, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(pair.peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 20) continue;
      for (int i = 0; i < 4; ++i) std::swap(buf[12 + i], buf[16 + i]);
      (void)::send(pair.peer, buf.data(), static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  });

  // Per slot: a client that uploads in two fragments and reopens when its session is gone.
  auto client = [&](int k) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto mine = open(k);
    uint32_t seq = 0;
    while (!stop && mine) {
      auto s = mgr->get(mine->sid);
      if (!s) {
        mine = open(k);
        seq = 0;
        continue;
      }
      auto pkt = taggedPacket(s->ipv4, ip("198.18.0.1"), s->sid, kEchoed);
      std::span<const uint8_t> all(pkt);
      auto a = s->push(seq, 0, kPacket, all.subspan(0, 60));
      auto b = s->push(seq, 60, kPacket, all.subspan(60));
      if (!a || *a != 60 || !b || *b != static_cast<int64_t>(kPacket)) {
        note("push: " + (!a ? a.error().message() : !b ? b.error().message() : "count"));
      }
      ++seq;
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    --running;
  };

  // Per slot: a download pump that joins 64-byte pieces and checks every packet.
  auto puller = [&](int k) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::shared_ptr<vpnSession> s;
    uint32_t seq = 0;
    while (!stop) {
      if (!s || current(k) != s) {
        s = current(k);
        seq = 0;
        if (!s) {
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          continue;
        }
      }
      std::vector<uint8_t> got;
      int64_t total = 1;
      bool broken = false, closed = false;
      while (static_cast<int64_t>(got.size()) < total && !stop) {
        auto r = co_await s->pull(seq - 1, seq, static_cast<int64_t>(got.size()), 64, 20ms);
        if (!r) {
          closed = r.error().is(ErrKind::ClosedConnection);
          if (!closed) note("pull: " + r.error().message());
          broken = true;
          break;
        }
        if (r->empty) {
          if (!got.empty()) note("piece vanished");
          broken = true;
          break;
        }
        total = r->total;
        got.insert(got.end(), r->piece.begin(), r->piece.end());
      }
      if (broken) {
        if (closed) {  // removed; the client reopens shortly
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      if (got.size() != kPacket) {
        if (!stop) note("size " + std::to_string(got.size()));
        continue;
      }
      const bool toMe = std::equal(got.begin() + 16, got.begin() + 20, s->ipv4.bytes()) &&
                        std::equal(s->sid.begin(), s->sid.end(), got.begin() + 20);
      if (!toMe) ++misrouted;
      if (got[36] == kEchoed) ++echoed;
      if (got[36] == kDirect) ++direct;
      ++seq;
    }
    --running;
  };

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(
      io.get_executor());
  std::vector<std::thread> ioThreads;
  for (int i = 0; i < 4; ++i) ioThreads.emplace_back([&] { io.run(); });
  for (int k = 0; k < kSlots; ++k) {
    running += 2;
    asio::co_spawn(asio::make_strand(io), client(k), asio::detached);
    asio::co_spawn(asio::make_strand(io), puller(k), asio::detached);
  }

  // Return packets queued from plain threads, like the TUN reader does.
  std::vector<std::thread> enqueuers;
  for (int t = 0; t < 2; ++t) {
    enqueuers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      while (!stop) {
        const int k = static_cast<int>(rng() % kSlots);
        if (auto s = current(k)) {
          (void)s->enqueue(taggedPacket(ip("198.18.0.1"), s->ipv4, s->sid, kDirect));
        }
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // CLOSE on random sessions, and idle sessions for the sweep to expire.
  std::vector<protocol::VPNSessionID> idle;
  std::thread closer([&] {
    std::mt19937 rng(7);
    for (uint8_t n = 0; !stop; ++n) {
      std::this_thread::sleep_for(25ms);
      if (auto s = current(static_cast<int>(rng() % kSlots))) mgr->remove(s->sid);
      if (n % 4 == 0) {
        const auto sid = sidOf(0xEE, n, 0, 0);
        uint8_t b6[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72};
        b6[13] = 250;
        b6[15] = n;
        auto s = mgr->addOrGet(sid, IPAddr::v4(10, 123, 250, n), IPAddr::v6(b6), 1280);
        if (s) idle.push_back(sid);
      }
    }
  });

  std::this_thread::sleep_for(1s);
  stop = true;
  closer.join();
  for (auto& t : enqueuers) t.join();
  for (auto end = Clock::now() + 5s; running > 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(2ms);
  }
  const int stillRunning = running.load();
  kernelStop = true;
  kernel.join();

  // Idle sessions: gone one time-out plus one sweep period after they were made at most.
  std::this_thread::sleep_for(80ms + 20ms + 100ms);
  size_t idleLeft = 0;
  for (const auto& sid : idle) idleLeft += mgr->get(sid) != nullptr;

  reader.stop();  // it uses the manager
  mgr.reset();
  work.reset();
  io.stop();
  for (auto& t : ioThreads) t.join();

  EXPECT_EQ(stillRunning, 0);
  EXPECT_EQ(misrouted.load(), 0u);
  EXPECT_EQ(unexpected.load(), 0u) << why;
  EXPECT_GT(echoed.load(), 0u);  // the TUN reader path was exercised
  EXPECT_GT(direct.load(), 0u);
  EXPECT_FALSE(idle.empty());
  EXPECT_EQ(idleLeft, 0u);
}

// ---- The whole server over loopback: waiting pulls answered by another io thread ----

constexpr int kStreams = 4;
constexpr uint32_t kStreamPackets = 300;
// How far an upload may run ahead of its download: well below the queue's 64 packets, so
// that no echo is ever refused.
constexpr uint32_t kWindow = 24;
// Every kAbandonEvery-th packet (at kAbandonAt) is first asked for on a connection that is
// closed at once (by turns with a FIN and with a reset), then again on a new one.
constexpr uint32_t kAbandonEvery = 9, kAbandonAt = 4;
// Short, so that a packet often comes just as its pull's wait runs out: the pull's thread
// then finds its pull taken by the queueing thread and must wait for that thread's answer.
constexpr auto kStreamPollWait = 1ms;
constexpr auto kSocketTimeout = 5s;
// The download connections' receive buffer and segment size. Small segments keep the
// server's send buffer small at first, so a big answer often does not fit into the socket
// at once and its rest is left to the pull's own thread.
constexpr int kDownloadBuffer = 8192;
constexpr int kSmallSegment = 536;
constexpr auto kStreamDeadline = 30s;
constexpr char kStreamToken[] = "stress-token";

// The stress threads' clients, blocking on 127.0.0.1. Every send and receive gives up after
// kSocketTimeout, so a lost answer fails the test instead of hanging it.
const ClientOptions kUploadSocket{.sendTimeout = kSocketTimeout};
const ClientOptions kDownloadSocket{.receiveBuffer = kDownloadBuffer,
                                    .maxSegment = kSmallSegment,
                                    .sendTimeout = kSocketTimeout};

std::unique_ptr<VpnTestClient> connectTo(uint16_t port, const ClientOptions& options,
                                         std::string* why) {
  auto c = VpnTestClient::connect("127.0.0.1", port, kSocketTimeout, options);
  if (!c) *why = "connect to port " + std::to_string(port) + " failed";
  return c;
}

std::string endText(ReadEnd end) {
  switch (end) {
    case ReadEnd::Closed: return "connection closed by the server";
    case ReadEnd::Cut: return "connection closed in the middle of an answer";
    case ReadEnd::TimedOut: return "no answer within the socket time-out";
    case ReadEnd::BadFrame: return "not a response frame";
    case ReadEnd::Failed:
    case ReadEnd::Response: break;
  }
  return "socket error";
}

// Sends payload under the next request ID and returns the answer's payload, unscrambled,
// when the answer is to that request. The caller's IDs keep counting across reconnects, so
// an answer meant for another request never passes for the one awaited.
std::optional<std::vector<uint8_t>> exchange(VpnTestClient& c, uint32_t& nextID,
                                             std::span<const uint8_t> payload,
                                             std::string* why) {
  const uint32_t id = nextID++;
  if (!c.sendRequest(id, payload)) return (*why = "send: " + endText(c.lastEnd()), std::nullopt);
  auto r = c.readResponse(kSocketTimeout);
  if (!r) return (*why = endText(c.lastEnd()), std::nullopt);
  if (r->requestID != id) {
    *why = "answer for request " + std::to_string(r->requestID) + ", awaited " +
           std::to_string(id);
    return std::nullopt;
  }
  return std::move(r->payload);
}

struct Stream {
  protocol::VPNSessionID sid{};
  IPAddr v4, v6;
  std::atomic<uint32_t> pushStarted{0};  // uploads begun
  std::atomic<uint32_t> received{0};     // packets the download has checked
  // The download has checked its packets (or given up) and now only asks for one that
  // never comes.
  std::atomic<bool> settled{false};
  // The download thread's own counts, read after it is joined.
  uint32_t abandoned = 0, answersAfterWaiting = 0, empties = 0, mismatches = 0, lastPulls = 0;
};

// Packet seq of stream k: from the session's address to a public one, its stream and
// sequence number right after the header, the rest a pattern of both. Sizes vary; some
// packets are big enough that the socket may not take their answer at once.
std::vector<uint8_t> streamPacket(const Stream& s, int k, uint32_t seq, const IPAddr& dst) {
  size_t size = 60 + (seq * 131 + static_cast<uint32_t>(k) * 17) % 1400;
  if (seq % 13 == 6) size = 45000 + (seq * 977 + static_cast<uint32_t>(k) * 4099) % 20000;
  auto p = ipv4Packet(s.v4, dst, size, -1, static_cast<uint8_t>(seq * 13 + k * 29));
  p[20] = static_cast<uint8_t>(k);
  protocol::putU32(p.data() + 21, seq);
  return p;
}

// Every connection is the real connection service on one of four io_contexts with a thread
// each, so a waiting PULL is often answered by the io thread of another connection: in
// mock-echo mode the PUSH that queues the packet serves the pull on its socket. Each
// download thread checks every packet of its session whole, in order and once; some of its
// pulls are left unread on a connection closed at once. At the end each session asks for a
// packet that never comes, again after every EMPTY, so that its pull is nearly always
// waiting when the io_contexts are destroyed.
TEST(EngineStress, DirectAnswersAcrossIoThreadsLoseNothing) {
  // The connection services give their slot and count back when they end, also when the
  // pool's destruction ends them: both outlive the pool.
  debugStats stats;
  ConnSlots slots(256);
  const CredentialStore credentials(kStreamToken);
  asio::io_context sweepIo;  // never run: nothing expires here
  auto mgr = vpnManager::newVPNManager(sweepIo, {.sink = newEchoSink(false),
                                               .maxChunk = 65535,
                                               .maxPackets = 64,
                                               .pollWait = kStreamPollWait,
                                               .timeout = 300s,
                                               .debug = &stats});
  auto pool = std::make_unique<IoPool>(4);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      pool->at(0), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = acceptor->local_endpoint().port();
  const IPAddr dst = ip("198.51.100.7");

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex whyMu;
  std::string why;  // the first failure, for the message
  auto fail = [&](const std::string& what) {
    ++failures;
    stop = true;  // the other threads need not wait for the deadline
    std::lock_guard<std::mutex> lock(whyMu);
    if (why.empty()) why = what;
  };

  std::atomic<bool> acceptEnded{false};
  asio::co_spawn(pool->at(0), acceptLoop(*acceptor, *pool, credentials, *mgr, slots, &stats),
                 [&](std::exception_ptr e) {
                   if (e) fail("accept loop ended by an exception");
                   acceptEnded = true;
                 });
  std::vector<std::thread> ioThreads;
  for (size_t i = 0; i < pool->size(); ++i) {
    ioThreads.emplace_back([ctx = &pool->at(i)] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }

  std::array<Stream, kStreams> streams;
  for (int k = 0; k < kStreams; ++k) {
    streams[k].sid = sidOf(0x70, static_cast<uint8_t>(k), 0xD1, 0);
    streams[k].v4 = IPAddr::v4(10, 123, 7, static_cast<uint8_t>(k + 2));
    uint8_t b[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72};
    b[13] = 7;
    b[15] = static_cast<uint8_t>(k + 2);
    streams[k].v6 = IPAddr::v6(b);
  }
  const auto deadline = Clock::now() + kStreamDeadline;
  auto late = [&] { return stop || Clock::now() >= deadline; };
  // Each side opens the session itself; the second OPEN finds the first one's session.
  auto openOn = [&](VpnTestClient& c, uint32_t& nextID, const Stream& s, std::string* err) {
    auto open = protocol::BuildVPNOpen(s.sid, kStreamToken, s.v4, s.v6, 1280);
    if (!open) return (*err = open.error().message(), false);
    auto r = exchange(c, nextID, *open, err);
    if (!r) return false;
    auto limit = protocol::ParseVPNOpened(*r);
    if (!limit) return (*err = limit.error().message(), false);
    return *limit == 65535 || (*err = "chunk limit " + std::to_string(*limit), false);
  };

  auto upload = [&](int k) {
    Stream& s = streams[k];
    std::mt19937 rng(static_cast<unsigned>(100 + k));
    std::string err;
    uint32_t nextID = 1;
    auto c = connectTo(port, kUploadSocket, &err);
    if (!c || !openOn(*c, nextID, s, &err)) return fail("upload open: " + err);
    for (uint32_t seq = 0; seq < kStreamPackets; ++seq) {
      // Bounded by the deadline like every wait here.
      while (seq >= s.received + kWindow && !late()) std::this_thread::sleep_for(20us);
      if (seq % kAbandonEvery == kAbandonAt) {
        // The download is to be waiting (on the connection it leaves and on the new one)
        // when this one is queued, more or less: a random head start.
        while (s.received < seq && !late()) std::this_thread::sleep_for(20us);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
      } else if (rng() % 4 == 0) {
        // Around the poll wait: the packet often comes just as its pull's wait runs out.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      } else if (rng() % 2 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      if (late()) return;
      const auto pkt = streamPacket(s, k, seq, dst);
      s.pushStarted = seq + 1;
      auto push = protocol::BuildVPNPush(s.sid, seq, 0, static_cast<int64_t>(pkt.size()), pkt);
      if (!push) return fail(push.error().message());
      auto r = exchange(*c, nextID, *push, &err);
      if (!r) return fail("push " + std::to_string(seq) + ": " + err);
      auto a = protocol::ParseVPNAck(*r);
      if (!a || a->seq != seq || a->accepted != static_cast<int64_t>(pkt.size())) {
        return fail("push " + std::to_string(seq) + ": " +
                    (a ? "ACK " + std::to_string(a->seq) : a.error().message()));
      }
    }
  };

  auto download = [&](int k) {
    Stream& s = streams[k];
    struct Settle {
      std::atomic<bool>& settled;
      ~Settle() { settled = true; }
    } settle{s.settled};
    std::string err;
    uint32_t nextID = 1;
    auto c = connectTo(port, kDownloadSocket, &err);
    if (!c || !openOn(*c, nextID, s, &err)) return fail("download open: " + err);
    const std::string tag = "session " + std::to_string(k) + " packet ";
    for (uint32_t seq = 0; seq < kStreamPackets; ++seq) {
      const auto want = streamPacket(s, k, seq, dst);
      auto pull = protocol::BuildVPNPull(s.sid, seq == 0 ? protocol::kNoAck : seq - 1, seq, 0,
                                         65535);
      if (!pull) return fail(pull.error().message());
      if (seq % kAbandonEvery == kAbandonAt) {
        // Asked and walked away from: its answer may go onto a connection that is closing.
        if (!c->sendRequest(nextID++, *pull)) {
          return fail(tag + std::to_string(seq) + " abandoned: send: " + endText(c->lastEnd()));
        }
        // By turns with a FIN and with a reset, after which the server's next send fails.
        c->close(/*reset=*/s.abandoned++ % 2 != 0);
        c = connectTo(port, kDownloadSocket, &err);
        if (!c) return fail("reconnect: " + err);
      }
      for (;;) {
        if (late()) return;
        const bool queuedBefore = s.pushStarted > seq;
        auto r = exchange(*c, nextID, *pull, &err);
        if (!r) return fail(tag + std::to_string(seq) + ": " + err);
        auto d = protocol::ParseVPNData(*r);
        if (!d) return fail(tag + std::to_string(seq) + ": " + d.error().message());
        if (d->empty) {  // the poll wait passed; ask again
          ++s.empties;
          continue;
        }
        if (d->seq != seq || d->offset != 0 || d->total != static_cast<int64_t>(want.size()) ||
            !std::equal(d->piece.begin(), d->piece.end(), want.begin(), want.end())) {
          ++s.mismatches;
          return fail(tag + std::to_string(seq) + ": got seq " + std::to_string(d->seq) +
                      " offset " + std::to_string(d->offset) + " total " +
                      std::to_string(d->total) + " bytes " + std::to_string(d->piece.size()) +
                      ", not the packet sent");
        }
        if (!queuedBefore) ++s.answersAfterWaiting;
        break;
      }
      s.received = seq + 1;
    }
    // Then a pull for a packet that never comes, asked again after each EMPTY until the
    // server stops: its wait is far longer than a round trip, so it is nearly always
    // parked when the io_contexts are destroyed. Bounded by time, beyond the teardown.
    auto last = protocol::BuildVPNPull(s.sid, kStreamPackets - 1, kStreamPackets, 0, 65535);
    if (!last) return fail(last.error().message());
    s.settled = true;
    while (Clock::now() < deadline + 3 * kSocketTimeout) {
      auto r = exchange(*c, nextID, *last, &err);
      if (!r) {
        // The server closed the connection between answers: it has stopped.
        if (c->lastEnd() != ReadEnd::Closed) fail("last pull: " + err);
        return;
      }
      auto d = protocol::ParseVPNData(*r);
      if (!d || !d->empty) return fail("last pull: answered, and not with EMPTY");
      ++s.lastPulls;
    }
    fail("last pull: the server did not close the connection");
  };

  std::vector<std::thread> uploads, downloads;
  for (int k = 0; k < kStreams; ++k) {
    uploads.emplace_back(upload, k);
    downloads.emplace_back(download, k);
  }
  // An upload ends by itself: at its last packet, a failure or the deadline, plus at most
  // one socket time-out. So does a download up to its last pull.
  for (auto& t : uploads) t.join();
  auto settled = [&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const Stream& s) { return s.settled.load(); });
  };
  for (auto until = deadline + kSocketTimeout + 1s; !settled() && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  const bool inTime = Clock::now() < deadline;

  std::this_thread::sleep_for(20ms);  // a few rounds of the last pulls
  asio::post(acceptor->get_executor(), [&acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  });
  for (auto until = Clock::now() + 5s; !acceptEnded && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  const bool acceptLoopEnded = acceptEnded;
  for (size_t i = 0; i < pool->size(); ++i) pool->at(i).stop();
  for (auto& t : ioThreads) t.join();
  acceptor.reset();
  // Destroys the connection services still there, the parked pulls among them; the last
  // pulls' connections close, which ends their download threads.
  pool.reset();
  for (auto& t : downloads) t.join();
  mgr.reset();

  EXPECT_TRUE(inTime) << "not done within " << kStreamDeadline.count() << " s";
  EXPECT_EQ(failures.load(), 0) << why;
  EXPECT_TRUE(acceptLoopEnded);
  uint32_t abandoned = 0, waited = 0, empties = 0, lastPulls = 0;
  for (int k = 0; k < kStreams; ++k) {
    EXPECT_EQ(streams[k].received.load(), kStreamPackets) << "session " << k;
    EXPECT_EQ(streams[k].mismatches, 0u) << "session " << k;
    abandoned += streams[k].abandoned;
    waited += streams[k].answersAfterWaiting;
    empties += streams[k].empties;
    lastPulls += streams[k].lastPulls;
  }
  // Every upload queued its echo once, and none was refused.
  EXPECT_EQ(stats.upPackets.load(), uint64_t{kStreams} * kStreamPackets);
  EXPECT_EQ(stats.downPackets.load(), uint64_t{kStreams} * kStreamPackets);
  EXPECT_EQ(stats.dropped.load(), 0u);
  // Pulls asked before their packet was pushed: the ones a direct answer can serve.
  EXPECT_GT(waited, 0u);
  // Every connection service ended and gave back what it took, the destroyed ones too.
  EXPECT_EQ(stats.activeConns.load(), 0);
  EXPECT_EQ(slots.available(), 256);
  std::printf("[ stress ] %u pulls answered after waiting, %u abandoned, %u EMPTY, %u last\n",
              waited, abandoned, empties, lastPulls);
}

}  // namespace
}  // namespace vx::server
