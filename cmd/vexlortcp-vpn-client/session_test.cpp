#include "cmd/vexlortcp-vpn-client/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "cmd/vexlortcp-vpn-client/refusal.h"
#include "cmd/vexlortcp-vpn-client/session_file.h"
#include "cmd/vexlortcp-vpn-client/supervisor.h"

namespace vx::client {
namespace {

using namespace testutil;

TEST(RandomSID, SixteenFreshBytesAndShortSourcesFail) {
  Result<VPNSessionID> a = randomSID();
  Result<VPNSessionID> b = randomSID();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  // Two independent random identifiers practically never collide, so equality would mean a
  // constant or reused value.
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(randomSIDFromFile("/dev/urandom").ok());

  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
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
    TunSocketPair tun;
    auto client = makeClient(io, "127.0.0.1:9", tun.handOver(),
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
    // The lambda captures this, so the object must stay alive and in place while the server can
    // still call it. `opened` is read at each OPEN, so it has to be set before the client opens.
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
      // Any other command gets EMPTY with a 100 ms delay, which keeps an idle client's polling
      // from turning into a busy loop.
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
    TunSocketPair tun;
    auto client = makeClient(io, server.addr(), tun.handOver());
    StdoutCapture cap;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open(baseOffer());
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
    TunSocketPair tun;
    auto ex = io.get_executor();
    vpnClientOptions o = sessionOptions(server.addr());
    o.mtu = c.mtu;
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
    ASSERT_TRUE(made.ok());
    auto& client = *made;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open(baseOffer());
      EXPECT_EQ(e.message(), c.want) << c.name;
      co_await client->close();
    });
    EXPECT_EQ(s.opens, c.wantOpens) << c.name;
    EXPECT_EQ(s.closes, 1) << c.name << ": close after a failed open still sends CLOSE";
  }
}

// A port nothing listens on: connecting to it is refused at once.
std::string refusingAddr(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

// With a list, OPEN moves on to the next server after a transport failure only; the server
// that answered holds the session, so every lane of it (the pumps' too) dials that one.
TEST(VPNClientOpen, AListMovesOnAfterATransportFailureAndStaysWhereItOpened) {
  asio::io_context io;
  SessionServer first, second;
  first.opened = second.opened = Bytes{protocol::kReplyOpened, 0x04, 0xB0};
  FakeServer one(io, first.handler());
  FakeServer two(io, second.handler());
  const std::string down = refusingAddr(io);
  TunSocketPair tun;
  auto ex = io.get_executor();
  vpnClientOptions o = sessionOptions(down);
  o.servers = {{down, nullptr}, {one.addr(), nullptr}, {two.addr(), nullptr}};
  auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
  ASSERT_TRUE(made.ok());
  auto& client = *made;
  StdoutCapture cap;
  runTest(io, [&]() -> asio::awaitable<void> {
    auto errors = std::make_shared<ErrorQueue>(ex);
    Error e = co_await client->open(baseOffer());
    CO_ASSERT(!e);
    client->startPumps(errors);
    // The download pump polls: its PULLs reach the server of the session, and only it.
    EXPECT_TRUE(co_await waitUntil([&] { return one.requests().size() >= 3; }, 3s));
    co_await client->close();
  });
  EXPECT_EQ(cap.text().rfind("VPN SERVER index=1 addr=" + one.addr() + "\nVPN SESSION OPEN", 0), 0u)
      << cap.text();
  EXPECT_EQ(client->laneSettings.serverAddr, one.addr());
  EXPECT_EQ(first.opens, 1);
  EXPECT_EQ(first.closes, 1);
  EXPECT_GE(one.connections(), 2) << "the control lane and the pumps' lanes";
  EXPECT_EQ(two.connections(), 0);
  EXPECT_EQ(second.opens, 0);
}

TEST(VPNClientOpen, AListIsTriedFromItsStartAndAnAnswerIsNeverRetriedElsewhere) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "error reply" : "from the start");
    asio::io_context io;
    SessionServer first, second;
    first.opened = Bytes{protocol::kReplyOpened, 0x04, 0xB0};
    second.opened = refused ? protocol::BuildVPNError("authentication failed") : first.opened;
    FakeServer one(io, first.handler());
    FakeServer two(io, second.handler());
    TunSocketPair tun;
    auto ex = io.get_executor();
    vpnClientOptions o = sessionOptions(one.addr());
    o.servers = {{one.addr(), nullptr}, {two.addr(), nullptr}};
    o.serverStart = 1;
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
    ASSERT_TRUE(made.ok());
    auto& client = *made;
    StdoutCapture cap;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open(baseOffer());
      EXPECT_EQ(e.message(), refused ? "authentication failed" : "");
      co_await client->close();
    });
    EXPECT_EQ(second.opens, 1);
    EXPECT_EQ(first.opens, 0);
    EXPECT_EQ(one.connections(), 0);
    if (!refused) {
      EXPECT_EQ(cap.text().rfind("VPN SERVER index=1 ", 0), 0u) << cap.text();
    }
  }
}

TEST(VPNClientOpen, EveryServerOfTheListDownGivesTheLastErrorAfterEachWasTried) {
  asio::io_context io;
  const std::vector<std::string> down = {refusingAddr(io), refusingAddr(io)};
  TunSocketPair tun;
  auto ex = io.get_executor();
  vpnClientOptions o = sessionOptions(down[0]);
  o.servers = {{down[0], nullptr}, {down[1], nullptr}};
  auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
  ASSERT_TRUE(made.ok());
  auto& client = *made;
  const auto t0 = std::chrono::steady_clock::now();
  runTest(io, [&]() -> asio::awaitable<void> {
    Error e = co_await client->open(baseOffer());
    // Six attempts, the last one on the second server, after the pauses of a single server.
    EXPECT_EQ(e.message().rfind("dial tcp " + down[1] + ": ", 0), 0u) << e.message();
    co_await client->close();
  });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1050ms);
}

// The step both kinds of download pump end a packet with: one write, then the counters,
// which count only what reached the TUN descriptor whole.
TEST(VPNClientWriteDownloaded, CountsOnlyAPacketWrittenWhole) {
  asio::io_context io;
  {
    TunSocketPair tun;
    auto client = makeClient(io, "127.0.0.1:9", tun.handOver());
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->writeDownloaded(patterned(1500));
      EXPECT_FALSE(e) << e.message();
      client->tunWriter->close();
      Error closed = co_await client->writeDownloaded(patterned(20));
      EXPECT_TRUE(closed.is(ErrKind::ClosedDescriptor)) << closed.message();
    });
    EXPECT_EQ(tun.receive(100ms), patterned(1500));
    EXPECT_EQ(client->downPackets.load(), 1u);
    EXPECT_EQ(client->downBytes.load(), 1500u);
  }
  {
    // A pipe with room for part of the packet takes part of it: a short write.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const Bytes filler(60000, 0x55);
    ASSERT_EQ(::write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    auto client = makeClient(io, "127.0.0.1:9", p[1]);
    Error e;
    runTest(io, [&]() -> asio::awaitable<void> { e = co_await client->writeDownloaded(patterned(20000)); });
    EXPECT_EQ(e.message(), "short write");
    EXPECT_EQ(client->downPackets.load(), 0u);
    EXPECT_EQ(client->downBytes.load(), 0u);
    ::close(p[0]);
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
  TunSocketPair tun;
  auto client = makeClient(io, server.addr(), tun.handOver());
  BasePumps& pumps = client->usePumps(std::make_unique<BasePumps>(*client));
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
    EXPECT_TRUE(pumps.upload.isClosed());
    EXPECT_TRUE(pumps.download.isClosed());
    EXPECT_TRUE(client->tun->closed());
  });
  EXPECT_EQ(s.closes, 1);
  bool eof = false;
  EXPECT_FALSE(tun.receive(50ms, &eof).has_value());
  EXPECT_TRUE(eof) << "the TUN descriptor was closed";
}

// A private directory for one test, removed with what it holds.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vexlor-client-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
  }
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The control lane sits idle from OPEN to CLOSE, and the server closes an idle connection.
// CLOSE must still reach the server: on a fresh connection at once when the lane sees the
// close first, else once more after the try on the dead connection failed. The session
// file goes once CLOSE is answered, and stays when it never is.
TEST(VPNClientClose, ReachesTheServerAfterItClosedTheIdleControlConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;  // between OPEN and close()
    bool closeAnswered;
    int wantCloses;  // CLOSE requests the server saw
    int64_t wantStale;
  };
  const Case cases[] = {
      {"close() at once: the try on the dead connection fails, the second goes", 0ms, true, 1, 0},
      {"close() after a pause: the dead connection is seen first", kIdleCheck + 200ms, true, 1, 1},
      // The first try dies with the closed connection, the second is not answered.
      {"CLOSE never answered", 0ms, false, 1, 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir.path + "/session";
    int closes = 0;
    FakeServer server(io, [&](const FakeRequest& r) {
      if (r.payload[0] == protocol::kCmdOpen) {
        FakeReply reply{Bytes{protocol::kReplyOpened, 0xFF, 0xFF}};
        reply.closeAfter = true;  // the idle close, early
        return reply;
      }
      if (r.payload[0] == protocol::kCmdClose) {
        ++closes;
        if (!c.closeAnswered) return FakeReply{{}, std::nullopt, 0ms, true};
        return FakeReply{protocol::BuildVPNClosed()};
      }
      return FakeReply{protocol::BuildVPNEmpty()};
    });
    TunSocketPair tun;
    vpnClientOptions o = sessionOptions(server.addr());
    o.sessionFile = file;
    auto ex = io.get_executor();
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
    ASSERT_TRUE(made.ok());
    auto& client = *made;
    StdoutCapture cap;
    runTest(io, [&]() -> asio::awaitable<void> {
      Error e = co_await client->open(baseOffer());
      EXPECT_FALSE(e) << e.message();
      EXPECT_TRUE(exists(file)) << c.name << ": written once the session is open";
      EXPECT_TRUE(co_await waitUntil([&] { return server.serverCloses() == 1; }));
      co_await sleepFor(c.idle);
      co_await client->close();
    });
    (void)cap.text();  // the session line; test failures print to standard output too
    EXPECT_EQ(closes, c.wantCloses) << c.name;
    EXPECT_EQ(client->control.staleDropped(), c.wantStale) << c.name;
    EXPECT_EQ(exists(file), !c.closeAnswered) << c.name;
    for (const auto& r : server.requests()) {
      if (r.payload[0] == protocol::kCmdClose && c.closeAnswered) {
        EXPECT_NE(r.conn, 0) << c.name << ": CLOSE went out on the closed connection";
      }
    }
  }
}

TEST(SessionFile, OwnerOnlyRoundTripAndRefusals) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/s";
  SessionRecord rec;
  for (size_t i = 0; i < rec.sid.size(); ++i) rec.sid[i] = static_cast<uint8_t>(0xA0 + i);
  rec.server = "[2001:db8::1]:53";
  // A link at the path is replaced, never written through.
  const std::string target = dir.path + "/target";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_FALSE(writeSessionFile(path, rec));
  EXPECT_FALSE(exists(target));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "session a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\nserver [2001:db8::1]:53\n");
  auto back = readSessionFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->sid, rec.sid);
  EXPECT_EQ((*back)->server, rec.server);

  auto none = readSessionFile(dir.path + "/missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
  EXPECT_FALSE(readSessionFile(path).ok()) << "others may write it";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  for (const char* bad : {"", "session abc\nserver x:1\n", "session a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n",
                          "session a0a1a2a3a4a5a6a7a8a9aaabacadaeaG\nserver x:1\n",
                          "server x:1\nsession a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"}) {
    {
      std::ofstream outFile(path, std::ios::trunc);
      outFile << bad;
    }
    EXPECT_FALSE(readSessionFile(path).ok()) << bad;
  }
}

TEST(RefusalLog, OneLinePerReasonPerPeriodCountingTheHeldBack) {
  RefusalLog log(200ms);
  const std::string dst1 = "destination 10.0.0.1 is blocked; use --allow-private to permit it";
  const std::string dst2 = "destination 10.0.0.2 is blocked; use --allow-private to permit it";
  const std::string src = "source fe80::1 does not match session address";
  StdoutCapture cap;
  EXPECT_TRUE(log.note(classifyRefusal(dst1), dst1).has_value());
  EXPECT_FALSE(log.note(classifyRefusal(dst1), dst1).has_value()) << "same reason, held back";
  EXPECT_FALSE(log.note(classifyRefusal(dst1), dst1).has_value());
  EXPECT_TRUE(log.note(classifyRefusal(dst2), dst2).has_value()) << "another address";
  EXPECT_TRUE(log.note(classifyRefusal(src), src).has_value());
  std::this_thread::sleep_for(250ms);
  const std::string again = "VPN packet refused: " + dst1 + " (and 2 more like it before)";
  EXPECT_EQ(log.note(classifyRefusal(dst1), dst1), again);
  EXPECT_EQ(cap.text(), "VPN packet refused: " + dst1 + "\nVPN packet refused: " + dst2 +
                            "\nVPN packet refused: " + src + "\n" + again + "\n");
}

// A scan over many addresses fills the table: the rest share one line per kind and period.
TEST(RefusalLog, ManyDistinctReasonsAreBounded) {
  RefusalLog log(10s);
  StdoutCapture cap;
  int printed = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = "destination 10.1." + std::to_string(i / 256) + "." +
                          std::to_string(i % 256) + " is blocked; use --allow-private to permit it";
    if (log.note(Refusal::BlockedDestination, t)) ++printed;
  }
  (void)cap.text();
  EXPECT_EQ(printed, 33) << "32 remembered reasons and one shared line";
}

TEST(Supervisor, ReadyPumpsStatsAndStop) {
  asio::io_context io;
  SessionServer s;
  s.opened = Bytes{protocol::kReplyOpened, 0x04, 0xB0};  // 1200
  FakeServer server(io, s.handler());
  TunSocketPair tun;
  auto client = makeClient(io, server.addr(), tun.handOver());
  StdoutCapture cap;
  Error result = Error::make("not run");
  runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool returned = false;
    asio::co_spawn(ex,
                   [&]() -> asio::awaitable<void> {
                     result = co_await run(*client, baseOffer(), 100ms);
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
                     "upload_chunk=1200 download_chunk=1200 pollers=1 refused=0\n"),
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
    TunSocketPair tun;
    auto client = makeClient(io, server.addr(), tun.handOver());
    EXPECT_TRUE(tun.send(patterned(40)));  // something for the upload pump to fail on
    StdoutCapture cap;
    Error result;
    runTest(io, [&]() -> asio::awaitable<void> {
      result = co_await run(*client, baseOffer(), 5s);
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
  // Complete packets by sequence number. An entry stays until a PULL acknowledges it, so a packet
  // can be fetched in pieces or asked for again.
  std::map<uint32_t, Bytes> queue;
  // Numbers packets in order of completion from 0. These must be the numbers the client asks for
  // in its PULLs, or it would be told EMPTY forever.
  uint32_t nextDown = 0;
  // The packet being assembled. Its size is the only offset the next PUSH may carry.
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
          // Gaps and overlaps are refused instead of being stitched together. With chunk 700 a
          // 1500-byte packet arrives at offsets 0, 700 and 1400.
          if (!p || p->offset != static_cast<int64_t>(building.size())) {
            return FakeReply{protocol::BuildVPNError("unexpected fragment")};
          }
          building.insert(building.end(), p->fragment.begin(), p->fragment.end());
          // Taken before the buffer is moved away, because the ACK reports the bytes gathered
          // including this fragment.
          const int64_t have = static_cast<int64_t>(building.size());
          if (have == p->total) {
            // The packet becomes visible to PULL only when whole. A moved-from vector has no
            // guaranteed content, so clear() follows to make the next packet start at offset 0.
            queue[nextDown++] = std::move(building);
            building.clear();
          }
          return FakeReply{protocol::BuildVPNAck(p->seq, have)};
        }
        case protocol::kCmdPull: {
          Result<protocol::VPNPull> p = protocol::ParseVPNPull(r.payload);
          if (!p) return FakeReply{protocol::BuildVPNError("bad pull")};
          // The acknowledged packet is dropped before the lookup, since one PULL can both confirm
          // the previous packet and ask for the next. Erasing a number that is already gone does
          // nothing.
          if (p->ack != protocol::kNoAck) queue.erase(p->ack);
          auto it = queue.find(p->seq);
          if (it == queue.end()) return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 1ms};
          const Bytes& pkt = it->second;
          const size_t off = static_cast<size_t>(p->offset);
          // The last piece is usually shorter than the limit: 1500 bytes at offset 1400 with limit
          // 700 gives min(100, 700) = 100.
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
  TunSocketPair tun;
  auto ex = io.get_executor();
  auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"),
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
                   [&]() -> asio::awaitable<void> { result = co_await run(*client, baseOffer(), 50ms); },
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
  auto* pumps = dynamic_cast<BasePumps*>(client->pumps());
  ASSERT_NE(pumps, nullptr) << "a base server's OPENED grants the base pumps";
  EXPECT_TRUE(pumps->upload.isClosed());
  EXPECT_TRUE(pumps->download.isClosed());
  EXPECT_TRUE(client->tunWriter->closed());
  bool eof = false;
  EXPECT_FALSE(tun.receive(50ms, &eof).has_value());
  EXPECT_TRUE(eof) << "both descriptors of the TUN were closed";
  EXPECT_NE(cap.text().find("STATS up_packets="), std::string::npos);
}

}  // namespace
}  // namespace vx::client
