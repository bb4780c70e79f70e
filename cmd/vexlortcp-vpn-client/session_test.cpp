#include "cmd/vexlortcp-vpn-client/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "cmd/vexlortcp-vpn-client/supervisor.h"

namespace vx::client {
namespace {

using namespace testutil;

TEST(RandomSID, SixteenFreshBytesAndShortSourcesFail) {
  Result<VPNSessionID> a = randomSID();
  Result<VPNSessionID> b = randomSID();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(randomSIDFromFile("/dev/urandom").ok());

  char path[] = "/tmp/vexlor-sid-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "12345678", 8), 8);
  ::close(fd);
  Result<VPNSessionID> shortRead = randomSIDFromFile(path);
  ::unlink(path);
  ASSERT_FALSE(shortRead.ok()) << "8 bytes are not a session identifier";
  EXPECT_EQ(shortRead.error().message(), "unexpected EOF");
  EXPECT_FALSE(randomSIDFromFile("/nonexistent/random").ok());
}

TEST(NewVPNClient, ClampsSizerSettings) {
  struct Case {
    int64_t start, min, max, growAfter;
    int64_t wantCurrent, wantMin, wantMax, wantGrowAfter;
  };
  const Case cases[] = {
      {65535, 32, 65535, 64, 65535, 32, 65535, 64},
      {100, 32, 65535, 0, 100, 32, 65535, 32},    // grow-after 0 -> 32
      {100, 32, 65535, -5, 100, 32, 65535, 32},
      {10, 1, 70000, 1, 32, 32, 65535, 1},        // min up, max down, start up to min
      {70000, 500, 100, 8, 500, 500, 500, 8},     // max below min becomes min
  };
  for (const Case& c : cases) {
    asio::io_context io;
    SeqPacketPair tun;
    auto client = makeClient(io, "127.0.0.1:9", tun.client,
                             TestClientOptions{.start = c.start, .min = c.min, .max = c.max,
                                           .growAfter = c.growAfter});
    ASSERT_TRUE(client);
    for (const adaptiveSizer* s : {&client->upSizer, &client->downSizer}) {
      EXPECT_EQ(s->Current(), c.wantCurrent) << s->name();
      EXPECT_EQ(s->min(), c.wantMin);
      EXPECT_EQ(s->max(), c.wantMax);
      EXPECT_EQ(s->growAfter(), c.wantGrowAfter);
    }
    EXPECT_EQ(client->upSizer.name(), "upload");
    EXPECT_EQ(client->downSizer.name(), "download");
  }
}

// A server that answers OPEN with `opened`, CLOSE with CLOSED, and counts both.
struct SessionServer {
  int opens = 0, closes = 0;
  Bytes opened;
  FakeServer::Handler handler() {
    return [this](const FakeRequest& r) {
      if (r.payload.empty()) return FakeReply{protocol::BuildNonVPNError()};
      if (r.payload[0] == protocol::kCmdOpen) {
        ++opens;
        return FakeReply{opened};
      }
      if (r.payload[0] == protocol::kCmdClose) {
        ++closes;
        return FakeReply{protocol::BuildVPNClosed()};
      }
      return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 100ms};
    };
  }
};

TEST(VPNClientOpen, LowersBothSizersToTheChunkLimit) {
  struct Case {
    int64_t limit;
    int64_t wantMax, wantCurrent;
  };
  const Case cases[] = {{1200, 1200, 1200}, {20, 20, 20}, {0, 0, 0}, {65535, 65535, 65535}};
  for (const Case& c : cases) {
    asio::io_context io;
    SessionServer s;
    s.opened = Bytes{protocol::kReplyOpened, static_cast<uint8_t>(c.limit >> 8),
                     static_cast<uint8_t>(c.limit)};
    FakeServer server(io, s.handler());
    SeqPacketPair tun;
    auto client = makeClient(io, server.addr(), tun.client);
    StdoutCapture cap;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open();
      EXPECT_FALSE(e) << e.message();
      co_await client->close();
    });
    EXPECT_EQ(cap.text(), "VPN SESSION OPEN ipv4=10.123.0.2 ipv6=fd7a:5665:786c:6f72::2 mtu=1280 "
                          "server_chunk_max=" + std::to_string(c.limit) + "\n");
    for (const adaptiveSizer* z : {&client->upSizer, &client->downSizer}) {
      EXPECT_EQ(z->max(), c.wantMax) << "limit " << c.limit;
      EXPECT_EQ(z->Current(), c.wantCurrent) << "limit " << c.limit;
      EXPECT_EQ(z->min(), 32);
    }
    EXPECT_EQ(s.opens, 1);
  }
}

TEST(VPNClientOpen, FailuresAreReturnedWithoutRetryingAnswers) {
  struct Case {
    const char* name;
    Bytes opened;
    int64_t mtu;
    const char* want;
    int wantOpens;
  };
  const Case cases[] = {
      {"error reply", protocol::BuildVPNError("authentication failed"), 1280,
       "authentication failed", 1},
      {"malformed answer", Bytes{protocol::kReplyOpened, 1}, 1280, "bad VPN OPENED response", 1},
      {"empty answer", Bytes{}, 1280, "empty VexlorTCP VPN response", 1},
      {"MTU the builder refuses", Bytes{}, 500, "invalid VPN MTU", 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    SessionServer s;
    s.opened = c.opened;
    FakeServer server(io, s.handler());
    SeqPacketPair tun;
    auto ex = io.get_executor();
    vpnClientOptions o = sessionOptions(server.addr());
    o.mtu = c.mtu;
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.client, "tun"), o);
    ASSERT_TRUE(made.ok());
    auto& client = *made;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open();
      EXPECT_EQ(e.message(), c.want) << c.name;
      co_await client->close();
    });
    EXPECT_EQ(s.opens, c.wantOpens) << c.name;
    EXPECT_EQ(s.closes, 1) << c.name << ": close after a failed open still sends CLOSE";
  }
}

TEST(VPNClientClose, OnceEvenWhenTwoTasksCallIt) {
  asio::io_context io;
  SessionServer s;
  FakeServer server(io, [&](const FakeRequest& r) {
    FakeReply reply = s.handler()(r);
    reply.delay = 100ms;  // keep the first close() busy while the second arrives
    return reply;
  });
  SeqPacketPair tun;
  auto client = makeClient(io, server.addr(), tun.client);
  runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool firstDone = false;
    asio::co_spawn(ex,
                   [&]() -> asio::awaitable<void> {
                     co_await client->close();
                     firstDone = true;
                   },
                   asio::detached);
    co_await sleepFor(20ms);
    EXPECT_TRUE(client->stopped.isSet()) << "the stop signal is set first";
    co_await client->close();
    EXPECT_TRUE(firstDone) << "the second call returned before the first finished";
    co_await client->close();
    EXPECT_TRUE(client->control.isClosed());
    EXPECT_TRUE(client->upload.isClosed());
    EXPECT_TRUE(client->download.isClosed());
    EXPECT_TRUE(client->tun->closed());
  });
  EXPECT_EQ(s.closes, 1);
  bool eof = false;
  EXPECT_FALSE(tun.receive(50ms, &eof).has_value());
  EXPECT_TRUE(eof) << "the TUN descriptor was closed";
}

TEST(Supervisor, ReadyPumpsStatsAndStop) {
  asio::io_context io;
  SessionServer s;
  s.opened = Bytes{protocol::kReplyOpened, 0x04, 0xB0};  // 1200
  FakeServer server(io, s.handler());
  SeqPacketPair tun;
  auto client = makeClient(io, server.addr(), tun.client);
  StdoutCapture cap;
  Error result = Error::make("not run");
  runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool returned = false;
    asio::co_spawn(ex,
                   [&]() -> asio::awaitable<void> {
                     result = co_await run(*client, 100ms);
                     returned = true;
                   },
                   asio::detached);
    co_await sleepFor(350ms);
    EXPECT_FALSE(returned);
    co_await client->close();
    EXPECT_TRUE(co_await waitUntil([&] { return returned; }, 3s));
    co_await sleepFor(50ms);  // the pumps see the closed lanes and descriptor
  });
  EXPECT_FALSE(result) << result.message();
  const std::string out = cap.text();
  EXPECT_EQ(out.find("VPN SESSION OPEN"), 0u) << out;
  EXPECT_NE(out.find("server_chunk_max=1200\nVPN READY\n"), std::string::npos) << out;
  EXPECT_NE(out.find("STATS up_packets=0 down_packets=0 up_bytes=0 down_bytes=0 "
                     "upload_chunk=1200 download_chunk=1200 pollers=1\n"),
            std::string::npos)
      << out;
}

TEST(Supervisor, ReturnsThePumpErrorOrTheOpenError) {
  struct Case {
    const char* name;
    Bytes opened;
    std::vector<std::string> want;  // any one of them
  };
  const Case cases[] = {
      // A chunk limit of 0 leaves nothing to send: both pumps fail, either error may win.
      {"chunk limit 0", Bytes{protocol::kReplyOpened, 0, 0},
       {"invalid VPN PULL", "invalid VPN PUSH fragment"}},
      {"OPEN refused", protocol::BuildVPNError("authentication failed"),
       {"authentication failed"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    SessionServer s;
    s.opened = c.opened;
    FakeServer server(io, s.handler());
    SeqPacketPair tun;
    auto client = makeClient(io, server.addr(), tun.client);
    EXPECT_TRUE(tun.send(patterned(40)));  // something for the upload pump to fail on
    StdoutCapture cap;
    Error result;
    runTest(io, [&]() -> asio::awaitable<void> {
      result = co_await run(*client, 5s);
      co_await client->close();
      co_await sleepFor(50ms);
    });
    ASSERT_TRUE(result) << c.name;
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), result.message()), c.want.end())
        << c.name << ": " << result.message();
    const std::string out = cap.text();
    EXPECT_EQ(out.find("VPN READY") != std::string::npos, c.opened[0] == protocol::kReplyOpened)
        << c.name;
  }
}

// A server that echoes every uploaded packet back for download, in pieces of at most
// `chunk` bytes both ways: enough of a peer to run both pumps for real.
struct EchoServer {
  int64_t chunk = 700;
  std::map<uint32_t, Bytes> queue;
  uint32_t nextDown = 0;
  Bytes building;
  int closes = 0;
  FakeServer::Handler handler() {
    return [this](const FakeRequest& r) {
      if (r.payload.empty()) return FakeReply{protocol::BuildNonVPNError()};
      switch (r.payload[0]) {
        case protocol::kCmdOpen:
          return FakeReply{protocol::BuildVPNOpened(chunk)};
        case protocol::kCmdClose:
          ++closes;
          return FakeReply{protocol::BuildVPNClosed()};
        case protocol::kCmdPush: {
          Result<protocol::VPNPush> p = protocol::ParseVPNPush(r.payload);
          if (!p || p->offset != static_cast<int64_t>(building.size())) {
            return FakeReply{protocol::BuildVPNError("unexpected fragment")};
          }
          building.insert(building.end(), p->fragment.begin(), p->fragment.end());
          const int64_t have = static_cast<int64_t>(building.size());
          if (have == p->total) {
            queue[nextDown++] = std::move(building);
            building.clear();
          }
          return FakeReply{protocol::BuildVPNAck(p->seq, have)};
        }
        case protocol::kCmdPull: {
          Result<protocol::VPNPull> p = protocol::ParseVPNPull(r.payload);
          if (!p) return FakeReply{protocol::BuildVPNError("bad pull")};
          if (p->ack != protocol::kNoAck) queue.erase(p->ack);
          auto it = queue.find(p->seq);
          if (it == queue.end()) return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 1ms};
          const Bytes& pkt = it->second;
          const size_t off = static_cast<size_t>(p->offset);
          const size_t n = std::min(pkt.size() - off, static_cast<size_t>(p->limit));
          return FakeReply{protocol::BuildVPNData(
              p->seq, p->offset, static_cast<int64_t>(pkt.size()), ByteView(pkt).subspan(off, n))};
        }
        default:
          return FakeReply{protocol::BuildVPNError("unknown command")};
      }
    };
  }
};

TEST(Supervisor, DownloadSideOnItsOwnThreadEchoesEveryPacketInOrder) {
  asio::io_context io;
  asio::io_context downloadIo;
  auto work = asio::make_work_guard(downloadIo);
  std::thread downloadThread([&] { downloadIo.run(); });
  EchoServer echo;
  FakeServer server(io, echo.handler());
  SeqPacketPair tun;
  auto ex = io.get_executor();
  auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.client, "tun"),
                           sessionOptions(server.addr()), downloadIo.get_executor());
  ASSERT_TRUE(made.ok());
  auto& client = *made;
  constexpr int kPackets = 300;
  std::vector<Bytes> sent;
  std::vector<Bytes> received;
  StdoutCapture cap;
  Error result = Error::make("not run");
  runTest(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> { result = co_await run(*client, 50ms); },
                   asio::detached);
    for (int i = 0; i < kPackets; ++i) {
      sent.push_back(patterned(20 + static_cast<size_t>(i) * 97 % 1481, static_cast<uint8_t>(i)));
      // Never block: the upload pump and the server run on this thread.
      for (;;) {
        const Bytes& p = sent.back();
        const ssize_t n = ::send(tun.peer, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(p.size())) break;
        CO_ASSERT(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        co_await sleepFor(1ms);
      }
      while (std::optional<Bytes> p = tun.receive(0ms)) received.push_back(std::move(*p));
      if (i % 16 == 15) co_await sleepFor(1ms);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < end) {
      while (std::optional<Bytes> p = tun.receive(0ms)) received.push_back(std::move(*p));
      co_await sleepFor(1ms);
    }
    // The packets may all be through before the first 50-ms STATS line is due.
    co_await sleepFor(200ms);
    co_await client->close();
    co_await sleepFor(20ms);  // the pumps see the closed lanes and descriptors
  });
  work.reset();
  downloadThread.join();
  EXPECT_FALSE(result) << result.message();
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "packet " << i;
  EXPECT_EQ(client->upPackets.load(), static_cast<uint64_t>(kPackets));
  EXPECT_EQ(client->downPackets.load(), static_cast<uint64_t>(kPackets));
  EXPECT_EQ(echo.closes, 1);
  EXPECT_TRUE(client->download.isClosed());
  EXPECT_TRUE(client->tunWriter->closed());
  bool eof = false;
  EXPECT_FALSE(tun.receive(50ms, &eof).has_value());
  EXPECT_TRUE(eof) << "both descriptors of the TUN were closed";
  EXPECT_NE(cap.text().find("STATS up_packets="), std::string::npos);
}

}  // namespace
}  // namespace vx::client
