// Many tasks on several sessions at once, as in the running server: uploads that go out
// through a fake TUN and come back through the TUN reader, return packets queued from plain
// threads, long polls on strands of a multi-threaded io_context, and sessions removed by
// CLOSE and by the expiry sweep underneath all of it. Every packet carries the identifier of
// the session it was made for; no pull may ever see one made for another session.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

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
  PacketPair pair;
  asio::io_context io;
  debugStats stats;
  auto tun = newFdTunDevice(pair.release(0), "stress");
  auto mgr = vpnManager::newVPNManager(io, tun, false, /*maxChunk=*/512, /*maxPackets=*/64,
                                       20ms, /*timeout=*/80ms, false, &stats,
                                       /*sweepPeriod=*/20ms);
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
      pollfd p{pair.fds[1], POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(pair.fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 20) continue;
      for (int i = 0; i < 4; ++i) std::swap(buf[12 + i], buf[16 + i]);
      (void)::send(pair.fds[1], buf.data(), static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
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

}  // namespace
}  // namespace vx::server
