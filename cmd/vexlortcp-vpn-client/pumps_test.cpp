#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "cmd/vexlortcp-vpn-client/bulk_pumps.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"

namespace vx::client {
namespace {

using namespace testutil;
using protocol::BuildVPNAck;
using protocol::BuildVPNData;
using protocol::BuildVPNEmpty;
using protocol::BuildVPNError;

// A client session with the base pumps, as OPEN grants them to a base server, its fake TUN
// and a scripted server, with the pumps started on demand. finish() closes the session and
// waits for every started pump to end, so that no pump outlives the objects it uses.
struct PumpEnv {
  asio::io_context io;
  TunSocketPair tun;
  FakeServer server;
  std::unique_ptr<vpnClient> client;
  BasePumps& pumps;
  // Must be owned by a shared_ptr, because put() calls shared_from_this() to keep the queue alive
  // for the wake-up it posts.
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(io.get_executor());
  // Pumps started and not yet ended; raised in start(), lowered by the completion handler.
  int running = 0;
  int closes = 0;

  PumpEnv(FakeServer::Handler h, const TestClientOptions& o)
      : server(io,
               [this, h = std::move(h)](const FakeRequest& r) {
                 if (!r.payload.empty() && r.payload[0] == protocol::kCmdClose) {
                   ++closes;
                   return FakeReply{protocol::BuildVPNClosed()};
                 }
                 return h(r);
               }),
        client(makeClient(io, server.addr(), tun.handOver(), o)),
        pumps(client->usePumps(std::make_unique<BasePumps>(*client))) {}

  void start(asio::awaitable<void> (BasePumps::*loop)(std::shared_ptr<ErrorQueue>)) {
    ++running;
    asio::co_spawn(io, (pumps.*loop)(errors), [this](std::exception_ptr e) {
      --running;
      EXPECT_FALSE(e) << "a pump let an exception escape";
    });
  }
  std::vector<Error> takeErrors() {
    std::vector<Error> out;
    while (auto e = errors->tryTake()) out.push_back(*e);
    return out;
  }
  asio::awaitable<void> finish() {
    co_await client->close();
    EXPECT_TRUE(co_await waitUntil([this] { return running == 0; }, 3s))
        << "a pump kept running after close";
  }
};

struct PushSeen {
  uint32_t seq;
  int64_t offset, total;
  // A copy of the bytes, so that it can still be compared once the request is gone.
  Bytes fragment;
};

// A server that parses every PUSH, remembers it, and answers with ack(push, index).
FakeServer::Handler pushServer(std::vector<PushSeen>& seen,
                               std::function<FakeReply(const PushSeen&, size_t)> ack) {
  // The vector is held by reference and has to outlive the server; the tests declare it before the
  // PumpEnv for that reason. A PUSH that does not parse is not recorded and gets an ERROR with the
  // parser's message, which then turns up as the pump's own error.
  return [&seen, ack = std::move(ack)](const FakeRequest& r) {
    Result<protocol::VPNPush> p = protocol::ParseVPNPush(r.payload);
    if (!p) return FakeReply{BuildVPNError(p.error().message())};
    seen.push_back(PushSeen{p->seq, p->offset, p->total, Bytes(p->fragment.begin(), p->fragment.end())});
    return ack(seen.back(), seen.size() - 1);
  };
}

FakeReply ackAll(const PushSeen& p, size_t) {
  // An ACK carries a position in the packet, not a count: 500 bytes sent at offset 500 are
  // confirmed with 1000.
  return FakeReply{BuildVPNAck(p.seq, p.offset + static_cast<int64_t>(p.fragment.size()))};
}

TEST(UploadPump, CutsFragmentsAndFollowsTheAcks) {
  struct Frag {
    int64_t offset, len;
  };
  struct Case {
    const char* name;
    int64_t size;
    size_t packet;
    std::function<FakeReply(const PushSeen&, size_t)> ack;
    std::vector<Frag> want;
    int64_t wantSuccesses;  // full successes counted by the sizer
  };
  // The first ACK confirms `first` bytes; later ones everything sent.
  auto firstAck = [](int64_t first) {
    return [first](const PushSeen& p, size_t i) {
      return i == 0 ? FakeReply{BuildVPNAck(p.seq, first)} : ackAll(p, i);
    };
  };
  const Case cases[] = {
      {"one PUSH, not full", 65534, 1280, ackAll, {{0, 1280}}, 0},
      {"three fragments", 500, 1280, ackAll, {{0, 500}, {500, 500}, {1000, 280}}, 2},
      {"short ACK", 500, 1280, firstAck(300), {{0, 500}, {300, 500}, {800, 480}}, 2},
      {"ACK skips ahead", 500, 1280, firstAck(900), {{0, 500}, {900, 380}}, 1},
      {"ACK confirms none", 500, 1000, firstAck(0), {{0, 500}, {0, 500}, {500, 500}}, 3},
  };
  for (const Case& c : cases) {
    std::vector<PushSeen> seen;
    // max above the size, so that full successes are counted
    PumpEnv env(pushServer(seen, c.ack), TestClientOptions{.start = c.size});
    const Bytes packet = patterned(c.packet);
    runTest(env.io, [&]() -> asio::awaitable<void> {
      env.start(&BasePumps::uploadLoop);
      EXPECT_TRUE(env.tun.send(packet));
      EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 1; }))
          << c.name;
      co_await env.finish();
    });
    ASSERT_EQ(seen.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].seq, 0u) << c.name;
      EXPECT_EQ(seen[i].total, static_cast<int64_t>(c.packet)) << c.name;
      EXPECT_EQ(seen[i].offset, c.want[i].offset) << c.name << " fragment " << i;
      EXPECT_EQ(static_cast<int64_t>(seen[i].fragment.size()), c.want[i].len)
          << c.name << " fragment " << i;
      const Bytes expect(packet.begin() + seen[i].offset,
                         packet.begin() + seen[i].offset +
                             static_cast<int64_t>(seen[i].fragment.size()));
      EXPECT_EQ(seen[i].fragment, expect) << c.name << " fragment " << i;
    }
    EXPECT_EQ(env.client->upBytes.load(), c.packet) << c.name;
    EXPECT_EQ(env.client->upSizer.successes(), c.wantSuccesses) << c.name;
    const auto errs = env.takeErrors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].is(ErrKind::ClosedDescriptor)) << errs[0].message();
    EXPECT_EQ(errs[0].message(), "read tun: file already closed");
  }
}

TEST(UploadPump, EndsOnAnAnswerThatIsNotAnAcceptableAck) {
  struct Case {
    const char* name;
    std::function<FakeReply(const PushSeen&, size_t)> second;  // answer to the 2nd PUSH
    const char* want;
  };
  const Case cases[] = {
      {"wrong sequence", [](const PushSeen& p, size_t) { return FakeReply{BuildVPNAck(p.seq + 1, 1000)}; },
       "bad server upload ACK"},
      {"below the offset", [](const PushSeen& p, size_t) { return FakeReply{BuildVPNAck(p.seq, 499)}; },
       "bad server upload ACK"},
      {"above the total", [](const PushSeen& p, size_t) { return FakeReply{BuildVPNAck(p.seq, 1281)}; },
       "bad server upload ACK"},
      {"error reply", [](const PushSeen&, size_t) { return FakeReply{BuildVPNError("unknown VPN session")}; },
       "unknown VPN session"},
      {"malformed", [](const PushSeen&, size_t) { return FakeReply{Bytes{protocol::kReplyAck, 0, 0}}; },
       "bad VPN ACK"},
      {"empty", [](const PushSeen&, size_t) { return FakeReply{Bytes{}}; },
       "empty VexlorTCP VPN response"},
  };
  for (const Case& c : cases) {
    std::vector<PushSeen> seen;
    PumpEnv env(pushServer(seen,
                           [&](const PushSeen& p, size_t i) {
                             return i == 1 ? c.second(p, i) : ackAll(p, i);
                           }),
                TestClientOptions{.start = 500, .max = 500});
    runTest(env.io, [&]() -> asio::awaitable<void> {
      env.start(&BasePumps::uploadLoop);
      EXPECT_TRUE(env.tun.send(patterned(1280)));
      EXPECT_TRUE(co_await waitUntil([&] { return env.running == 0; })) << c.name;
      co_await env.finish();
    });
    EXPECT_EQ(seen.size(), 2u) << c.name << ": nothing is sent after the bad answer";
    EXPECT_EQ(env.client->upPackets.load(), 0u) << c.name;
    const auto errs = env.takeErrors();
    ASSERT_EQ(errs.size(), 1u) << c.name;
    EXPECT_EQ(errs[0].message(), c.want) << c.name;
    EXPECT_FALSE(errs[0].is(ErrKind::ClosedConnection)) << c.name;
  }
}

// The intake's refusals drop the one packet: it is counted, reported in a line, and the
// next packet goes under the same sequence number. Texts that only look like one, and
// every other error reply, still end the pump.
TEST(UploadPump, RefusedPacketIsDroppedAndTheNextKeepsItsSequenceNumber) {
  struct Case {
    std::string reply;  // the answer to the first packet's PUSH
    bool refusal;
  };
  const Case cases[] = {
      {"empty IP packet", true},
      {"short IPv4 packet", true},
      {"invalid IPv4 total length", true},
      {"short IPv6 packet", true},
      {"invalid IPv6 payload length", true},
      {"unsupported IP version", true},
      {"source fe80::1c2:3ff:fe04:506 does not match session address", true},
      {"source 10.123.0.3 does not match session address", true},
      {"destination 10.123.0.1 is blocked; use --allow-private to permit it", true},
      {"destination 224.0.0.251 is blocked; use --allow-private to permit it", true},
      {"unknown VPN session", false},
      {"VPN TUN is unavailable", false},
      {"short write", false},
      {"upload sequence 1 expected 0", false},
      {"destination 10.123.0.1 is blocked", false},
      {"source  does not match session address", false},
      {"short IPv4 packet!", false},
  };
  for (const Case& c : cases) {
    std::vector<PushSeen> seen;
    PumpEnv env(pushServer(seen,
                           [&](const PushSeen& p, size_t i) {
                             return i == 0 ? FakeReply{BuildVPNError(c.reply)} : ackAll(p, i);
                           }),
                TestClientOptions{});
    StdoutCapture out;
    runTest(env.io, [&]() -> asio::awaitable<void> {
      env.start(&BasePumps::uploadLoop);
      EXPECT_TRUE(env.tun.send(patterned(100, 1)));
      EXPECT_TRUE(env.tun.send(patterned(200, 2)));
      if (c.refusal) {
        EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 1; }))
            << c.reply;
      } else {
        EXPECT_TRUE(co_await waitUntil([&] { return env.running == 0; })) << c.reply;
      }
      co_await env.finish();
    });
    const std::string printed = out.text();
    const auto errs = env.takeErrors();
    ASSERT_EQ(errs.size(), 1u) << c.reply;
    if (c.refusal) {
      ASSERT_EQ(seen.size(), 2u) << c.reply;
      EXPECT_EQ(seen[1].seq, 0u) << c.reply << ": the refused packet used no number";
      EXPECT_EQ(seen[1].fragment, patterned(200, 2)) << c.reply;
      EXPECT_EQ(env.client->refused.load(), 1u) << c.reply;
      EXPECT_EQ(env.client->upBytes.load(), 200u) << c.reply;
      EXPECT_EQ(printed, "VPN packet refused: " + c.reply + "\n") << c.reply;
      EXPECT_TRUE(errs[0].is(ErrKind::ClosedDescriptor)) << errs[0].message();
    } else {
      EXPECT_EQ(seen.size(), 1u) << c.reply << ": nothing is sent after it";
      EXPECT_EQ(env.client->refused.load(), 0u) << c.reply;
      EXPECT_EQ(errs[0].message(), c.reply);
      EXPECT_EQ(printed, "") << c.reply;
    }
  }
}

// The answer to the fragment that completed a packet was lost, and the intake had refused
// that packet: the server holds none of it now and answers the retry with the offset
// error. The packet goes again from offset 0, the refusal comes back, the packet is
// dropped and the next one keeps the number.
TEST(UploadPump, RefusalWhoseAnswerWasLostIsFoundBySendingThePacketAgain) {
  std::vector<PushSeen> seen;
  const std::string refusal = "destination 192.168.1.1 is blocked; use --allow-private to permit it";
  PumpEnv env(pushServer(seen,
                         [&](const PushSeen& p, size_t i) {
                           const bool completes =
                               p.offset + static_cast<int64_t>(p.fragment.size()) == p.total;
                           if (i == 2) return FakeReply{{}, std::nullopt, 0ms, true};  // lost
                           if (i == 3) {
                             return FakeReply{BuildVPNError("first fragment offset must be zero")};
                           }
                           if (i > 3 && completes && p.total == 1280) {
                             return FakeReply{BuildVPNError(refusal)};
                           }
                           return ackAll(p, i);
                         }),
              TestClientOptions{.start = 500, .max = 500});
  StdoutCapture out;
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::uploadLoop);
    EXPECT_TRUE(env.tun.send(patterned(1280)));
    EXPECT_TRUE(env.tun.send(patterned(100, 3)));
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 1; }));
    co_await env.finish();
  });
  ASSERT_GE(seen.size(), 6u);
  std::vector<int64_t> offsets;
  for (const auto& p : seen) {
    EXPECT_EQ(p.seq, 0u);
    offsets.push_back(p.offset);
  }
  // 0, 500, 1000 (lost), 1000 again (offset error), then the whole packet from 0 in the
  // halved size, then the next packet.
  EXPECT_EQ(std::vector<int64_t>(offsets.begin(), offsets.begin() + 5),
            (std::vector<int64_t>{0, 500, 1000, 1000, 0}));
  int64_t next = 0;
  for (size_t i = 4; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].offset, next) << "fragment " << i;
    next += static_cast<int64_t>(seen[i].fragment.size());
  }
  EXPECT_EQ(next, 1280) << "the packet went again in full";
  EXPECT_EQ(seen.back().total, 100);
  EXPECT_EQ(seen.back().fragment, patterned(100, 3));
  EXPECT_EQ(env.client->refused.load(), 1u);
  EXPECT_EQ(out.text(), "VPN packet refused: " + refusal + "\n");
}

// The server closes the upload connection after its ACK, as it does after 30 s of silence.
// The next packet goes out once, on a fresh connection, and the sizer hears of no failure.
TEST(UploadPump, ConnectionTheServerClosedWhileIdleCostsNoChunkSize) {
  std::vector<PushSeen> seen;
  PumpEnv env(pushServer(seen,
                         [](const PushSeen& p, size_t i) {
                           FakeReply r = ackAll(p, i);
                           r.closeAfter = true;
                           return r;
                         }),
              TestClientOptions{});
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::uploadLoop);
    EXPECT_TRUE(env.tun.send(patterned(1200)));
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 1; }));
    EXPECT_TRUE(co_await waitUntil([&] { return env.server.serverCloses() >= 1; }));
    co_await sleepFor(kIdleCheck + 200ms);  // idle long enough to be looked at
    EXPECT_TRUE(env.tun.send(patterned(1200, 1)));
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 2; }));
    co_await env.finish();
  });
  EXPECT_EQ(seen.size(), 2u) << "each packet went out once";
  EXPECT_EQ(env.client->upSizer.Current(), 65535) << "no transport failure was reported";
  EXPECT_EQ(env.pumps.upload.staleDropped(), 1);
}

TEST(UploadPump, TransportFailureRetriesTheSameOffsetWithAHalvedSize) {
  std::vector<PushSeen> seen;
  PumpEnv env(pushServer(seen,
                         [](const PushSeen& p, size_t i) {
                           if (i == 1) return FakeReply{{}, std::nullopt, 0ms, true};  // hang up
                           return ackAll(p, i);
                         }),
              TestClientOptions{.start = 1000, .max = 1000});
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::uploadLoop);
    EXPECT_TRUE(env.tun.send(patterned(1280)));
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 1; }));
    co_await env.finish();
  });
  // 1000 at 0 is confirmed; the 280 at 1000 fails, so the size becomes 140 and the rest
  // goes again from 1000.
  std::vector<std::pair<int64_t, size_t>> got;
  for (const auto& p : seen) got.emplace_back(p.offset, p.fragment.size());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, size_t>>{{0, 1000}, {1000, 280}, {1000, 140},
                                                          {1140, 140}}));
  for (const auto& p : seen) EXPECT_EQ(p.seq, 0u);
  EXPECT_EQ(env.client->upSizer.Current(), 140);
  std::set<int> pushConns;
  for (const auto& r : env.server.requests()) {
    if (r.payload[0] == protocol::kCmdPush) pushConns.insert(r.conn);
  }
  EXPECT_EQ(pushConns.size(), 2u) << "the failed connection was replaced";
}

TEST(UploadPump, EmptyReadsUseNoSequenceNumber) {
  std::vector<PushSeen> seen;
  PumpEnv env(pushServer(seen, ackAll), TestClientOptions{});
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::uploadLoop);
    EXPECT_TRUE(env.tun.send(Bytes{}));
    EXPECT_TRUE(env.tun.send(patterned(100)));
    EXPECT_TRUE(env.tun.send(Bytes{}));
    EXPECT_TRUE(env.tun.send(patterned(65535)));
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->upPackets.load() == 2; }));
    co_await env.finish();
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].seq, 0u);
  EXPECT_EQ(seen[0].total, 100);
  EXPECT_EQ(seen[1].seq, 1u);
  EXPECT_EQ(seen[1].total, 65535);
  EXPECT_EQ(seen[1].fragment, patterned(65535));
  EXPECT_EQ(env.client->upBytes.load(), 65635u);
}

struct PullSeen {
  uint32_t ack, seq;
  int64_t offset, limit;
  // Lets a whole run of PULLs be compared as one vector.
  bool operator==(const PullSeen&) const = default;
};
// GoogleTest prints values through this operator when a comparison fails, and finds it because it
// sits in the namespace of PullSeen.
std::ostream& operator<<(std::ostream& os, const PullSeen& p) {
  return os << "{ack " << p.ack << " seq " << p.seq << " off " << p.offset << " lim " << p.limit
            << "}";
}

// A server that parses every PULL, remembers it and answers with reply(pull, index). PULLs
// past the script wait a while and get EMPTY, as a long poll would.
FakeServer::Handler pullServer(std::vector<PullSeen>& seen,
                               std::function<std::optional<FakeReply>(const PullSeen&, size_t)> reply) {
  // Holds the vector by reference, as pushServer does, so the same lifetime rule applies. The
  // reply function returns nullopt to say that its script is over.
  return [&seen, reply = std::move(reply)](const FakeRequest& r) {
    Result<protocol::VPNPull> p = protocol::ParseVPNPull(r.payload);
    if (!p) return FakeReply{BuildVPNError(p.error().message())};
    seen.push_back(PullSeen{p->ack, p->seq, p->offset, p->limit});
    if (auto out = reply(seen.back(), seen.size() - 1)) return *out;
    // The delay matters: downloadLoop asks again at once after an EMPTY, so immediate answers
    // would make it spin and fill the vector.
    return FakeReply{BuildVPNEmpty(), std::nullopt, 100ms};
  };
}

// Serves the given packets in order, each cut to the PULL's limit.
std::function<std::optional<FakeReply>(const PullSeen&, size_t)> servePackets(
    std::vector<Bytes> packets) {
  // Keeps no state between calls: the piece follows from the PULL's own sequence, offset and
  // limit, so a repeated PULL gets the same bytes and a retry needs no special care.
  return [packets = std::move(packets)](const PullSeen& p, size_t) -> std::optional<FakeReply> {
    if (p.seq >= packets.size()) return std::nullopt;
    const Bytes& pkt = packets[p.seq];
    // The limit or what is left, whichever is less: 3000 bytes at limit 1200 go out as 1200, 1200
    // and 600.
    const int64_t n = std::min<int64_t>(p.limit, static_cast<int64_t>(pkt.size()) - p.offset);
    return FakeReply{BuildVPNData(p.seq, p.offset, static_cast<int64_t>(pkt.size()),
                                  protocol::ByteView(pkt).subspan(static_cast<size_t>(p.offset),
                                                                  static_cast<size_t>(n)))};
  };
}

TEST(DownloadPump, JoinsPiecesAndWritesEachPacketOnce) {
  std::vector<PullSeen> seen;
  const Bytes big = patterned(3000, 1);
  const Bytes small = patterned(7, 2);
  auto packets = servePackets({big, small});
  PumpEnv env(pullServer(seen,
                         [&](const PullSeen& p, size_t i) -> std::optional<FakeReply> {
                           if (i == 0) return FakeReply{BuildVPNEmpty()};  // poll wait passed
                           return packets(p, i);
                         }),
              TestClientOptions{.start = 1200});
  std::vector<Bytes> written;
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::downloadLoop);
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->downPackets.load() == 2; }));
    while (auto pkt = env.tun.receive(100ms)) written.push_back(*pkt);
    co_await env.finish();
  });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], big);
  EXPECT_EQ(written[1], small);
  EXPECT_EQ(env.client->downBytes.load(), 3007u);
  ASSERT_GE(seen.size(), 6u);
  const std::vector<PullSeen> want = {
      {0xFFFFFFFFu, 0, 0, 1200},     // EMPTY: the same PULL again
      {0xFFFFFFFFu, 0, 0, 1200},    {0xFFFFFFFFu, 0, 1200, 1200}, {0xFFFFFFFFu, 0, 2400, 1200},
      {0, 1, 0, 1200},              // acknowledges packet 0
      {1, 2, 0, 1200},
  };
  EXPECT_EQ(std::vector<PullSeen>(seen.begin(), seen.begin() + 6), want);
  EXPECT_EQ(env.client->downSizer.successes(), 2) << "two full pieces; 600 and 7 are not";
}

TEST(DownloadPump, EndsOnBadDataAndNeverWritesAPartialPacket) {
  struct Case {
    const char* name;
    std::function<FakeReply(const PullSeen&)> second;  // after a good first piece of 3000
    const char* want;
  };
  const Bytes piece(1200, 0xAB);
  auto data = [&](uint32_t seq, int64_t off, int64_t total, size_t n) {
    return FakeReply{BuildVPNData(seq, off, total, protocol::ByteView(piece).first(n))};
  };
  const Case cases[] = {
      {"wrong sequence", [&](const PullSeen&) { return data(1, 1200, 3000, 1200); },
       "bad server download sequence"},
      {"wrong offset", [&](const PullSeen&) { return data(0, 1000, 3000, 1200); },
       "bad server download sequence"},
      {"total changed", [&](const PullSeen&) { return data(0, 1200, 2999, 1200); },
       "download packet size changed"},
      {"piece past the total", [&](const PullSeen&) { return data(0, 1200, 2000, 1200); },
       "bad VPN DATA bounds"},
      {"error reply with a transport text",
       [](const PullSeen&) { return FakeReply{BuildVPNError("use of closed network connection")}; },
       "use of closed network connection"},
      {"an ACK instead of DATA", [](const PullSeen&) { return FakeReply{BuildVPNAck(0, 1)}; },
       "bad VPN DATA response type/length"},
  };
  for (const Case& c : cases) {
    std::vector<PullSeen> seen;
    PumpEnv env(pullServer(seen,
                           [&](const PullSeen& p, size_t i) -> std::optional<FakeReply> {
                             if (i == 0) return data(0, 0, 3000, 1200);
                             if (i == 1) return c.second(p);
                             return std::nullopt;
                           }),
                TestClientOptions{.start = 1200, .max = 1200});
    runTest(env.io, [&]() -> asio::awaitable<void> {
      env.start(&BasePumps::downloadLoop);
      EXPECT_TRUE(co_await waitUntil([&] { return env.running == 0; })) << c.name;
      co_await env.finish();
    });
    EXPECT_EQ(seen.size(), 2u) << c.name;
    bool eof = false;
    EXPECT_FALSE(env.tun.receive(50ms, &eof).has_value()) << c.name << ": wrote a partial packet";
    EXPECT_TRUE(eof) << c.name;
    const auto errs = env.takeErrors();
    ASSERT_EQ(errs.size(), 1u) << c.name;
    EXPECT_EQ(errs[0].message(), c.want) << c.name;
    EXPECT_FALSE(errs[0].is(ErrKind::ClosedConnection))
        << c.name << ": a server's text must never count as a quiet end";
  }
}

TEST(DownloadPump, FirstPieceOfTheWrongPacketIsRefused) {
  std::vector<PullSeen> seen;
  PumpEnv env(pullServer(seen,
                         [](const PullSeen&, size_t) -> std::optional<FakeReply> {
                           return FakeReply{BuildVPNData(3, 0, 10, Bytes(10, 1))};
                         }),
              TestClientOptions{});
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::downloadLoop);
    EXPECT_TRUE(co_await waitUntil([&] { return env.running == 0; }));
    co_await env.finish();
  });
  const auto errs = env.takeErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "bad server download sequence");
  EXPECT_EQ(env.client->downPackets.load(), 0u);
}

TEST(DownloadPump, TransportFailureAsksAgainWithAHalvedLimit) {
  std::vector<PullSeen> seen;
  auto packets = servePackets({patterned(900)});
  PumpEnv env(pullServer(seen,
                         [&](const PullSeen& p, size_t i) -> std::optional<FakeReply> {
                           if (i == 1) return FakeReply{{}, std::nullopt, 0ms, true};
                           return packets(p, i);
                         }),
              TestClientOptions{.start = 600, .max = 600});
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::downloadLoop);
    EXPECT_TRUE(co_await waitUntil([&] { return env.client->downPackets.load() == 1; }));
    co_await env.finish();
  });
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[1], (PullSeen{0xFFFFFFFFu, 0, 600, 600}));
  EXPECT_EQ(seen[2], (PullSeen{0xFFFFFFFFu, 0, 600, 300})) << "same piece, halved limit";
  EXPECT_EQ(seen[3], (PullSeen{0, 1, 0, 300}));
}

TEST(Pumps, CloseEndsBothPumpsQuicklyAndQuietly) {
  std::vector<PullSeen> seen;
  PumpEnv env(pullServer(seen, [](const PullSeen&, size_t) { return std::nullopt; }),
              TestClientOptions{});
  std::chrono::steady_clock::duration took{};
  runTest(env.io, [&]() -> asio::awaitable<void> {
    env.start(&BasePumps::uploadLoop);
    env.start(&BasePumps::downloadLoop);
    co_await sleepFor(150ms);  // a PULL is waiting on the server now
    const auto t0 = std::chrono::steady_clock::now();
    co_await env.finish();
    took = std::chrono::steady_clock::now() - t0;
  });
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(env.closes, 1);
  const auto errs = env.takeErrors();
  ASSERT_EQ(errs.size(), 2u);
  for (const Error& e : errs) {
    EXPECT_TRUE(e.is(ErrKind::ClosedConnection) || e.is(ErrKind::ClosedDescriptor))
        << e.message();
  }
}

// While the server is down (every connect refused at once) or hangs up on every request,
// both pumps go on retrying, with growing pauses: the thread's timers still fire on time,
// the sizers shrink, and the server sees a handful of connections in 400 ms, not the
// thousands of a retry loop that spins.
TEST(Pumps, RetriesAgainstAFailingServerPauseMoreAndMore) {
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "the server hangs up" : "connects are refused");
    asio::io_context io;
    TunSocketPair tun;
    std::optional<FakeServer> server;
    if (listening) {
      server.emplace(io, [](const FakeRequest&) { return FakeReply{.hangUp = true}; });
    }
    auto client = makeClient(
        io, listening ? server->addr() : "127.0.0.1:" + std::to_string(refusedPort()), tun.handOver());
    const int64_t upStart = client->upSizer.Current(), downStart = client->downSizer.Current();
    BasePumps& pumps = client->usePumps(std::make_unique<BasePumps>(*client));
    auto errors = std::make_shared<ErrorQueue>(io.get_executor());
    int running = 2;
    int ticks = 0;
    runTest(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, pumps.downloadLoop(errors), [&](std::exception_ptr) { --running; });
      asio::co_spawn(ex, pumps.uploadLoop(errors), [&](std::exception_ptr) { --running; });
      EXPECT_TRUE(tun.send(patterned(100)));
      for (int i = 0; i < 20; ++i) {
        co_await sleepFor(20ms);
        ++ticks;
      }
      co_await client->close();
      EXPECT_TRUE(co_await waitUntil([&] { return running == 0; }, 3s));
    });
    EXPECT_EQ(ticks, 20);
    EXPECT_LT(client->upSizer.Current(), upStart) << "the upload was not retried";
    EXPECT_LT(client->downSizer.Current(), downStart) << "the download was not retried";
    if (server) {
      EXPECT_GE(server->connections(), 4);
      EXPECT_LE(server->connections(), 40) << "the retries do not pause";
    }
  }
}

// With a list of servers the session's lanes give up on a server that stays out of reach:
// both pumps, of either kind, end with the server-lost error (which ends the client, for a
// launcher to start it again on the next server), and not before that long.
TEST(Pumps, AServerOutOfReachForTooLongEndsBothPumps) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "base");
    asio::io_context io;
    TunSocketPair tun;
    auto client = makeClient(io, "127.0.0.1:" + std::to_string(refusedPort()), tun.handOver());
    client->laneSettings.lostAfter = 300ms;
    Pumps& pumps = bulk ? static_cast<Pumps&>(client->usePumps(std::make_unique<BulkPumps>(*client, 0)))
                        : static_cast<Pumps&>(client->usePumps(std::make_unique<BasePumps>(*client)));
    auto errors = std::make_shared<ErrorQueue>(io.get_executor());
    int running = 2;
    std::chrono::steady_clock::duration took{};
    runTest(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto t0 = std::chrono::steady_clock::now();
      asio::co_spawn(ex, pumps.downloadLoop(errors), [&](std::exception_ptr) { --running; });
      asio::co_spawn(ex, pumps.uploadLoop(errors), [&](std::exception_ptr) { --running; });
      EXPECT_TRUE(tun.send(patterned(100)));
      EXPECT_TRUE(co_await waitUntil([&] { return running == 0; }, 5s));
      took = std::chrono::steady_clock::now() - t0;
      co_await client->close();
    });
    EXPECT_GE(took, 300ms);
    std::vector<Error> errs;
    while (std::optional<Error> e = errors->tryTake()) errs.push_back(*e);
    ASSERT_EQ(errs.size(), 2u);
    for (const Error& e : errs) {
      EXPECT_TRUE(serverLost(e)) << e.message();
      EXPECT_EQ(e.message().rfind("server 127.0.0.1:", 0), 0u) << e.message();
      EXPECT_NE(e.message().find(" out of reach for 300ms: dial tcp "), std::string::npos) << e.message();
    }
  }
}

TEST(ConnectWatch, TheConnectErrorUntilTheyHaveFailedForTheWholeTime) {
  const Error dial = Error::make("dial tcp h:1: connection refused");
  const auto t0 = std::chrono::steady_clock::now();
  ConnectWatch never;
  EXPECT_FALSE(serverLost(never.failed(dial, "h:1", t0 + 1h)));
  ConnectWatch w(1s);
  EXPECT_EQ(w.failed(dial, "h:1", t0).message(), dial.message());
  EXPECT_FALSE(serverLost(w.failed(dial, "h:1", t0 + 999ms)));
  const Error lost = w.failed(dial, "h:1", t0 + 1s);
  EXPECT_TRUE(serverLost(lost));
  EXPECT_EQ(lost.message(), "server h:1 out of reach for 1s: dial tcp h:1: connection refused");
  // A connect that worked starts the count again.
  w.reached();
  EXPECT_FALSE(serverLost(w.failed(dial, "h:1", t0 + 5s)));
  EXPECT_TRUE(serverLost(w.failed(dial, "h:1", t0 + 6s)));
}

// The pauses: the first retry at once, then 10 ms doubling up to 1 s; an answer resets.
TEST(RetryPause, GrowsToOneSecondAndStartsOverAfterASuccess) {
  RetryPause p;
  const std::vector<int> want = {0, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.next().count(), want[i]) << i;
  p.success();
  EXPECT_EQ(p.next().count(), 0);
  EXPECT_EQ(p.next().count(), 10);
}

}  // namespace
}  // namespace vx::client
