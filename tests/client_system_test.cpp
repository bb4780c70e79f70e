// The real client against the real server in --mock-echo mode, with a fake TUN: one end of
// a SOCK_SEQPACKET socketpair passed by number (--tun-fd) or through the Android hand-off
// (fake_android_app). Everything stays on loopback; every wait is bounded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tun_traffic.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::kTestToken;
using vx::testing::kTestTokenArg;
using vx::testing::startClient;
using vx::testing::Subprocess;
using vx::testing::TunSocketPair;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Server {
  uint16_t port = vx::testing::freeTcpPort();
  std::unique_ptr<Subprocess> proc;
  explicit Server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {vx::testing::serverBinary(), "--mock-echo", "--debug",
                                     "--debug-stats-interval", "0", "--host", "127.0.0.1",
                                     "--port", std::to_string(port), kTestTokenArg};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = Subprocess::start(args);
  }
  bool ready() { return proc && proc->waitForStdoutLine("listening on", 10s).has_value(); }
};

// A plausible packet from the client's VPN address to a documentation (public) address:
// IPv4 (10.123.0.2 -> 192.0.2.x) or, from 40 bytes on, IPv6 (fd7a:...::2 -> 2001:db8::x).
// The body carries the index so that a swapped or shifted packet shows.
Bytes makePacket(size_t size, uint32_t index, bool v6) {
  // The size must be at least 20, because the IPv4 branch writes up to byte 19. An IPv6 request
  // below 40 bytes falls back to IPv4.
  Bytes p(size);
  // The term i * 7 alone repeats every 256 bytes, so i >> 9 is added to change the pattern from
  // one 512-byte block to the next and make displaced blocks visible.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(index * 31 + i * 7 + (i >> 9));
  if (v6 && size >= 40) {
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // IPv6 counts the bytes after its 40-byte header: a 576-byte packet stores 536, which is 02
    // 18. The IPv4 branch below stores the whole size instead, 02 40.
    p[4] = static_cast<uint8_t>((size - 40) >> 8);
    p[5] = static_cast<uint8_t>(size - 40);
    const uint8_t src[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             static_cast<uint8_t>(1 + index % 250)};
    std::copy(src, src + 16, p.begin() + 8);
    std::copy(dst, dst + 16, p.begin() + 24);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    // The last address byte is 1 + index % 250, so it runs from 1 to 250 and avoids 0 and 255.
    const uint8_t addrs[8] = {10, 123, 0, 2, 192, 0, 2, static_cast<uint8_t>(1 + index % 250)};
    std::copy(addrs, addrs + 8, p.begin() + 12);
  }
  return p;
}

// Sends every packet into the fake TUN and reads back what the client writes, keeping at
// most `window` packets in flight so that the server's queue never has to drop one.
// Returns the packets received, in order; stops early on a time-out or a mismatch.
std::vector<Bytes> roundTrip(int peer, const std::vector<Bytes>& packets, Clock::duration limit,
                             size_t window = 32) {
  std::vector<Bytes> got;
  size_t sent = 0;
  const auto end = Clock::now() + limit;
  // Larger than the biggest packet of 65535 bytes. On a SOCK_SEQPACKET socket a short buffer would
  // cut the packet and lose the rest.
  Bytes buf(70000);
  while (got.size() < packets.size() && Clock::now() < end) {
    pollfd p{peer, POLLIN, 0};
    // Asks for POLLOUT only while there is room in the window. The socket is writable most of the
    // time, so asking with a full window would make poll return at once and spin.
    if (sent < packets.size() && sent - got.size() < window) p.events |= POLLOUT;
    // The 100 ms limit brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) break;  // the client closed its end
      if (n > 0) {
        got.emplace_back(buf.begin(), buf.begin() + n);
        // The packet that differs stays in the result as its last element, so the caller can name
        // it. If it is the final packet the counts still agree, which is why callers compare
        // contents as well as sizes.
        if (got.back() != packets[got.size() - 1]) break;
      }
    }
    if ((p.revents & POLLOUT) && sent < packets.size() && sent - got.size() < window) {
      const Bytes& pkt = packets[sent];
      // A send that does not go through leaves sent unchanged, and the same packet is tried again
      // in the next round. MSG_NOSIGNAL keeps a client that has closed its end from killing the
      // test with SIGPIPE.
      if (::send(peer, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
          static_cast<ssize_t>(pkt.size())) {
        ++sent;
      }
    }
  }
  return got;
}

// Sizes for a run: the edges around the chunk limit and the MTU, then random sizes that
// are mostly small, as traffic is, with some up to the largest IP packet.
std::vector<Bytes> packetsFor(int64_t chunk, size_t randomCount, uint32_t seed) {
  std::vector<size_t> sizes = {20, 21, 40, 41, 576, 1279, 1280, 1281, 65534, 65535};
  // Covers one byte on either side of one chunk and the step from two chunks to three. For 1200
  // this adds 1199, 1200, 1201, 2400 and 2401; for 65535 the values above 65535 are dropped.
  for (int64_t s : {chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 1}) {
    if (s >= 20 && s <= 65535) sizes.push_back(static_cast<size_t>(s));
  }
  // The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
  // sizes in each run and a failing packet can be reproduced.
  std::mt19937 rng(seed);
  for (size_t i = 0; i < randomCount; ++i) {
    const unsigned r = rng() % 100;
    // Of 100 draws about 75 are capped at 1500, 18 at 9000 and 7 at 65535. The next line maps each
    // to 20 up to the cap: for 1500 the remainder is 0 to 1480, giving 20 to 1500.
    const size_t hi = r < 75 ? 1500 : r < 93 ? 9000 : 65535;
    sizes.push_back(20 + rng() % (hi - 19));
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(makePacket(sizes[i], static_cast<uint32_t>(i), i % 3 == 1));
  }
  return out;
}

TEST(ClientSystem, PacketsComeBackByteForByteInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> serverFlags, clientFlags;
    int64_t chunk;  // the chunk size the session ends up with
    size_t randomPackets;
    const char* openLine = "server_chunk_max=";  // what the session line shows
  };
  const Case cases[] = {
      {"default chunks", {}, {}, 65535, 3000},
      {"server chunk limit 1200", {"--chunk-max", "1200"}, {}, 1200, 1500},
      {"client chunk max 500", {}, {"--chunk-max", "500", "--chunk-start", "500"}, 500, 600},
      {"tiny server limit", {"--chunk-max", "32"}, {"--chunk-reconnect-every", "0"}, 32, 40},
      {"bulk", {}, {"--bulk"}, 65535, 3000, "bulk=on"},
      // Batches are whole packets whatever the chunk limit; a planned reconnect after every
      // third request must neither lose nor repeat what is in flight.
      {"bulk, tiny chunk limit, reconnect every 3", {"--chunk-max", "32"},
       {"--bulk", "--chunk-reconnect-every", "3"}, 32, 1500, "bulk=on"},
      {"bulk client, server with --bulk=false", {"--bulk=false"}, {"--bulk"}, 65535, 1500,
       "bulk=off"},
      // Several connections each way: whichever is free carries the next batch up, the
      // server hands out the echoes to whichever asks, and both ends put them back in order.
      {"bulk, four lanes", {}, {"--bulk", "--bulk-lanes=4"}, 65535, 3000, "caps=0x1 lanes=4"},
      {"bulk, two lanes, reconnect every 3", {"--chunk-max", "32"},
       {"--bulk", "--bulk-lanes=2", "--chunk-reconnect-every", "3"}, 32, 1500, "lanes=2"},
      {"bulk lanes asked of a server that grants none", {"--bulk-lanes-max=0"},
       {"--bulk", "--bulk-lanes=4"}, 65535, 1500, "bulk=on caps=0x0"},
  };
  for (const Case& c : cases) {
    Server server(c.serverFlags);
    ASSERT_TRUE(server.ready()) << c.name;
    TunSocketPair tun;
    auto client = startClient(server.port, tun, c.clientFlags);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << c.name << client->stderrText();
    EXPECT_TRUE(client->waitForStdoutLine(c.openLine, 1s)) << c.name << client->stdoutText();

    const std::vector<Bytes> packets = packetsFor(c.chunk, c.randomPackets, 7);
    const auto t0 = Clock::now();
    const std::vector<Bytes> got = roundTrip(tun.peer, packets, 90s);
    std::printf("%s: %zu packets in %lld ms\n", c.name, got.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - t0)
                                           .count()));
    EXPECT_EQ(got.size(), packets.size()) << c.name << ": lost, late or mismatched packets\n"
                                          << client->stderrText();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], packets[i]) << c.name << ": packet " << i << " of " << packets[i].size()
                                    << " bytes";
    }

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(10s).value_or(-1), 0) << c.name << client->stderrText();
    EXPECT_EQ(client->stderrText(), "") << c.name;
    EXPECT_TRUE(server.proc->waitForStdoutLine("SESSION CLOSE sid=", 5s))
        << c.name << ": no CLOSE reached the server";
  }
}

TEST(ClientSystem, SignalsEndTheSessionQuietly) {
  for (int sig : {SIGTERM, SIGINT}) {
    Server server;
    ASSERT_TRUE(server.ready());
    TunSocketPair tun;
    auto client = startClient(server.port, tun);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
    auto open = server.proc->waitForStdoutLine("SESSION OPEN sid=", 5s);
    ASSERT_TRUE(open);
    const std::string sid = open->substr(open->find("sid=") + 4, 8);

    const auto t0 = Clock::now();
    client->signal(sig);
    EXPECT_EQ(client->wait(10s).value_or(-1), 0) << "signal " << sig;
    EXPECT_LT(Clock::now() - t0, 5s) << "the client took too long to stop";
    EXPECT_EQ(client->stderrText(), "");
    EXPECT_TRUE(server.proc->waitForStdoutLine("SESSION CLOSE sid=" + sid, 5s));

    // The client closed its TUN descriptor on the way out.
    pollfd p{tun.peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char b;
    EXPECT_EQ(::recv(tun.peer, &b, 1, MSG_DONTWAIT), 0);
  }
}

// A server that stops answering (frozen: its connections stay, nothing comes back) and
// answers again: one line a few seconds into the silence, one when it is over, and the
// session goes on as before.
TEST(ClientSystem, AServerThatStopsAnsweringIsToldAndTheSessionGoesOn) {
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair tun;
  auto client = startClient(server.port, tun);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  const std::vector<Bytes> packets = {makePacket(100, 1, false), makePacket(1280, 2, true)};
  ASSERT_EQ(roundTrip(tun.peer, packets, 5s), packets);

  const auto t0 = Clock::now();
  server.proc->signal(SIGSTOP);
  const auto down = client->waitForStdoutLine("server unreachable since ", 10s);
  const auto saidAfter = Clock::now() - t0;
  server.proc->signal(SIGCONT);
  ASSERT_TRUE(down) << client->stdoutText();
  EXPECT_GE(saidAfter, 4s) << "5 s of silence, counted from the last answer before the stop";
  EXPECT_NE(down->find(", retrying"), std::string::npos) << *down;
  const auto back = client->waitForStdoutLine("server reachable again after ", 10s);
  // A server that is gone never answers again: the client then only meets refused connects.
  // Nothing here ends it, so an end is a signal from outside (on a shared machine, a clean-up
  // that signals a PID it no longer owns); said as such, not as a client that failed to notice.
  if (const std::optional<int> end = server.proc->wait(0ms)) {
    FAIL() << "the server process ended during the outage with status " << *end
           << (*end == 128 + SIGKILL ? " (SIGKILL, which this test never sends)" : "")
           << "\nSERVER:\n" << server.proc->stdoutText() << server.proc->stderrText()
           << "\nCLIENT:\n" << client->stdoutText();
  }
  ASSERT_TRUE(back) << client->stdoutText() << "\nSERVER:\n" << server.proc->stdoutText()
                    << server.proc->stderrText();
  ASSERT_EQ(roundTrip(tun.peer, packets, 10s), packets) << "the session goes on";
  const std::string out = client->stdoutText();
  EXPECT_EQ(out.find("server unreachable"), out.rfind("server unreachable")) << out;
  EXPECT_EQ(client->stderrText(), "");
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
}

TEST(ClientSystem, WrongTokenEndsTheClientWithVPNStopped) {
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair tun;
  auto client = startClient(server.port, tun, {}, {.token = "not-the-token"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->wait(10s).value_or(-1), 1);
  EXPECT_EQ(client->stderrText(), "VPN stopped: authentication failed\n");
  EXPECT_EQ(client->stdoutText().find("VPN READY"), std::string::npos);
  EXPECT_EQ(client->stdoutText().find(kTestToken), std::string::npos);
}

// What a real host sends into a tunnel besides its traffic: packets the server's intake
// refuses. Each is dropped and counted; the tunnel carries the next packet as before.
TEST(ClientSystem, PacketsTheServerRefusesAreDroppedAndTheTunnelGoesOn) {
  auto withDst = [](std::initializer_list<uint8_t> dst) {
    Bytes p = makePacket(60, 0, false);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
  };
  Bytes linkLocalSource = makePacket(72, 0, true);  // a router solicitation's source
  const uint8_t fe80[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2, 0x3, 0xff, 0xfe, 0x4, 0x5, 0x6};
  std::copy(fe80, fe80 + 16, linkLocalSource.begin() + 8);
  struct Stray {
    Bytes packet;
    std::string line;
  };
  const std::vector<Stray> strays = {
      {Bytes{0x45}, "short IPv4 packet"},
      {withDst({10, 123, 0, 1}), "destination 10.123.0.1 is blocked; use --allow-private to permit it"},
      {withDst({224, 0, 0, 251}), "destination 224.0.0.251 is blocked; use --allow-private to permit it"},
      {withDst({192, 168, 1, 1}), "destination 192.168.1.1 is blocked; use --allow-private to permit it"},
      {linkLocalSource, "source fe80::1c02:3ff:fe04:506 does not match session address"},
      {Bytes{0x50, 0, 0, 0}, "unsupported IP version"},
  };
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair tun;
  auto client = startClient(server.port, tun);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  std::vector<Bytes> good;
  for (size_t i = 0; i < strays.size(); ++i) {
    const Stray& st = strays[i];
    ASSERT_EQ(::send(tun.peer, st.packet.data(), st.packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(st.packet.size()));
    good.push_back(makePacket(300 + i, static_cast<uint32_t>(i), i % 2 == 1));
  }
  EXPECT_EQ(roundTrip(tun.peer, good, 10s), good) << client->stderrText();
  for (const Stray& st : strays) {
    EXPECT_TRUE(client->waitForStdoutLine("VPN packet refused: " + st.line, 2s)) << st.line;
  }
  auto stats = client->waitForStdoutLine("STATS ", 8s);
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find(" up_packets=6 "), std::string::npos) << *stats;
  EXPECT_NE(stats->find(" refused=6"), std::string::npos) << *stats;
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
  EXPECT_EQ(client->stderrText(), "");
}

// The server closes a connection after 30 s without a request. A client idle for longer
// loses no chunk size on its next packet, and its CLOSE still reaches the server, which
// frees the addresses at once: a new client with the same ones opens right away.
TEST(ClientSystem, AfterThirtyFiveIdleSecondsTheTunnelWorksAndCloseReachesTheServer) {
  Server server;
  ASSERT_TRUE(server.ready());
  char dir[] = "/tmp/vexlor-session-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string sessionFile = std::string(dir) + "/session";
  TunSocketPair tun;
  auto client = startClient(server.port, tun, {"--chunk-adapt-log", "--session-file", sessionFile});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  auto open = server.proc->waitForStdoutLine("SESSION OPEN sid=", 5s);
  ASSERT_TRUE(open);
  const std::string sid = open->substr(open->find("sid=") + 4, 8);
  struct stat st;
  ASSERT_EQ(::stat(sessionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::this_thread::sleep_for(35s);
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 20; ++i) packets.push_back(makePacket(1200, i, false));
  EXPECT_EQ(roundTrip(tun.peer, packets, 10s), packets);
  EXPECT_EQ(client->stdoutText().find("after transport failure"), std::string::npos)
      << client->stdoutText();

  // The packets went on the data lanes: the control lane has been idle since OPEN, for
  // more than the server's 30 s.
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
  EXPECT_TRUE(server.proc->waitForStdoutLine("SESSION CLOSE sid=" + sid, 5s))
      << server.proc->stdoutText();
  EXPECT_NE(::stat(sessionFile.c_str(), &st), 0) << "the session file outlived a clean close";
  ::rmdir(dir);

  TunSocketPair tun2;
  auto again = startClient(server.port, tun2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->waitForStdoutLine("VPN READY", 10s)) << again->stderrText();
}

TEST(ClientSystem, TokenFromAFileOpensTheSession) {
  char path[] = "/tmp/vexlor-token-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string line = std::string(kTestToken) + "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair tun;
  auto client = startClient(server.port, tun, {"--token-file", path}, {.token = ""});
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
  ::unlink(path);
}

TEST(ClientSystem, StatsLineEveryFiveSecondsWithClampedStartSizes) {
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair low, high;
  auto a = startClient(server.port, low, {"--chunk-start", "10"});
  auto b = startClient(server.port, high,
                       {"--chunk-start", "65536", "--vpn-ipv4", "10.123.0.3", "--vpn-ipv6",
                        "fd7a:5665:786c:6f72::3"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->waitForStdoutLine("VPN READY", 10s));
  ASSERT_TRUE(b->waitForStdoutLine("VPN READY", 10s));
  const auto ready = Clock::now();
  auto lineA = a->waitForStdoutLine("STATS ", 8s);
  const auto took = Clock::now() - ready;
  auto lineB = b->waitForStdoutLine("STATS ", 3s);
  ASSERT_TRUE(lineA && lineB);
  EXPECT_GE(took, 4500ms);
  EXPECT_EQ(*lineA,
            "STATS up_packets=0 down_packets=0 up_bytes=0 down_bytes=0 upload_chunk=32 "
            "download_chunk=32 pollers=1 refused=0");
  EXPECT_EQ(*lineB,
            "STATS up_packets=0 down_packets=0 up_bytes=0 down_bytes=0 upload_chunk=65535 "
            "download_chunk=65535 pollers=1 refused=0");
  a->signal(SIGTERM);
  b->signal(SIGTERM);
  EXPECT_EQ(a->wait(10s).value_or(-1), 0);
  EXPECT_EQ(b->wait(10s).value_or(-1), 0);
}

// The Android path: the client announces its socket, fake_android_app passes the fake TUN.
class ClientHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexlor-handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tun.sock";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool pathExists() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0;
  }
  std::unique_ptr<Subprocess> startClientForHandoff(const Server& s) {
    return Subprocess::start({vx::testing::clientBinary(), "--server-host", "127.0.0.1",
                              "--server-port", std::to_string(s.port), kTestTokenArg,
                              "--tun-fd-socket", path_});
  }
  std::unique_ptr<Subprocess> startApp(int fd, const std::string& mode) {
    std::vector<std::string> args = {vx::testing::binDir() + "/tests/fake_android_app",
                                     "--socket", path_, "--mode", mode};
    std::vector<int> keep;
    if (fd >= 0) {
      args.insert(args.end(), {"--fd", std::to_string(fd)});
      keep.push_back(fd);
    }
    return Subprocess::start(args, keep);
  }
  std::string dir_, path_;
};

TEST_F(ClientHandoff, ReceivedDescriptorCarriesTheSession) {
  Server server;
  ASSERT_TRUE(server.ready());
  TunSocketPair tun;
  auto client = startClientForHandoff(server);
  ASSERT_TRUE(client);
  auto ready = client->waitForStdoutLine("TUNFD READY", 10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "TUNFD READY " + path_);
  auto app = startApp(tun.client, "two");  // the first descriptor is the one used
  ASSERT_TRUE(app);
  EXPECT_EQ(app->wait(10s).value_or(-1), 0) << app->stderrText();
  tun.closeClientEnd();
  ASSERT_TRUE(client->waitForStdoutLine("VPN READY", 10s)) << client->stderrText();
  EXPECT_FALSE(pathExists()) << "the hand-off socket outlived the hand-off";

  const std::vector<Bytes> packets = packetsFor(65535, 200, 11);
  const std::vector<Bytes> got = roundTrip(tun.peer, packets, 60s);
  EXPECT_EQ(got, packets);

  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(10s).value_or(-1), 0);
  EXPECT_EQ(client->stderrText(), "");
}

TEST_F(ClientHandoff, FailedHandoffsEndWithStatusOneAndLeaveNoPath) {
  Server server;
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* mode;  // null: nobody connects
    std::string wantErr;
  };
  const Case cases[] = {
      {"no-fd", "receive TUN fd: TUN file descriptor was not received\n"},
      {"no-marker", "receive TUN fd: missing TUN fd marker\n"},
      {nullptr, "receive TUN fd: accept unix " + path_ + ": i/o timeout\n"},
  };
  for (const Case& c : cases) {
    auto client = startClientForHandoff(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForStdoutLine("TUNFD READY", 10s));
    const auto t0 = Clock::now();
    std::unique_ptr<Subprocess> app;
    if (c.mode != nullptr) app = startApp(-1, c.mode);
    EXPECT_EQ(client->wait(15s).value_or(-1), 1) << (c.mode ? c.mode : "nobody");
    EXPECT_EQ(client->stderrText(), c.wantErr);
    if (c.mode == nullptr) {
      EXPECT_GE(Clock::now() - t0, 9s) << "gave up before the 10 s wait";
    }
    EXPECT_FALSE(pathExists()) << (c.mode ? c.mode : "nobody");
    EXPECT_EQ(client->stdoutText().find("VPN READY"), std::string::npos);
  }
}

}  // namespace
