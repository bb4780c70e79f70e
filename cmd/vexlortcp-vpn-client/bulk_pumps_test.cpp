#include "cmd/vexlortcp-vpn-client/bulk_pumps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "cmd/vexlortcp-vpn-client/pumps.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"

namespace vx::client {
namespace {

using namespace testutil;

Bytes longOpened(uint16_t limit, uint32_t maxBatch) {
  return protocol::BuildVPNOpenedBulk(limit, maxBatch);
}

TEST(BulkNegotiation, MagicOnlyWhenAskedAndFallbackOnTheBaseOpened) {
  struct Case {
    const char* name;
    bool ask;
    Bytes opened;
    uint32_t wantReserved;
    bool wantBulk;
    std::string wantLineEnd;  // of the session line; empty: open fails
    std::string wantErr;
  };
  const Case cases[] = {
      {"base client, base server", false, {0x40, 0x04, 0xB0}, 0, false, "server_chunk_max=1200", ""},
      {"bulk client, base server: the base protocol", true, {0x40, 0x04, 0xB0},
       protocol::kBulkMagic, false,
       "server_chunk_max=1200 bulk=off (the server speaks the base protocol)", ""},
      {"bulk client, bulk server", true, longOpened(1200, 2097152), protocol::kBulkMagic, true,
       "server_chunk_max=1200 bulk=on", ""},
      // A version 1 client that meets a later version speaks version 1 (and asks nothing).
      {"bulk client, version 2 server", true,
       protocol::BuildVPNOpenedBulk(1200, 2097152, protocol::kBulkVersionCaps),
       protocol::kBulkMagic, true, "server_chunk_max=1200 bulk=on", ""},
      // A base client never gets the long form from our server; from anyone else it is a
      // reply its parser does not know.
      {"base client, long OPENED", false, longOpened(1200, 5), 0, false, "",
       "bad VPN OPENED response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeServer server(io, [&](const FakeRequest& r) {
      if (!r.payload.empty() && r.payload[0] == protocol::kCmdOpen) return FakeReply{c.opened};
      return FakeReply{protocol::BuildVPNClosed()};
    });
    TunSocketPair tun;
    vpnClientOptions o = sessionOptions(server.addr());
    o.bulk = c.ask;
    auto ex = io.get_executor();
    auto client = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
    ASSERT_TRUE(client);
    StdoutCapture cap;
    Error err;
    runTest(io, [&]() -> asio::awaitable<void> {
      err = co_await (*client)->open(*offerFor(o));
      co_await (*client)->close();
    });
    const std::string out = cap.text();
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err ? err.message() : "(ok)", c.wantErr);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_NE(out.find(c.wantLineEnd + "\n"), std::string::npos) << out;
    }
    // The answer chose the pumps, once: bulk mode's, the base protocol's, or none; close()
    // closed the lanes of the ones it chose.
    Pumps* pumps = (*client)->pumps();
    auto* bulk = dynamic_cast<BulkPumps*>(pumps);
    auto* base = dynamic_cast<BasePumps*>(pumps);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(pumps, nullptr);
    } else if (c.wantBulk) {
      ASSERT_NE(bulk, nullptr);
      EXPECT_TRUE(bulk->upload.isClosed());
      EXPECT_TRUE(bulk->download.isClosed());
    } else {
      ASSERT_NE(base, nullptr);
      EXPECT_TRUE(base->upload.isClosed());
      EXPECT_TRUE(base->download.isClosed());
    }
    ASSERT_GE(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].reserved, c.wantReserved);
    // Only OPEN carries the magic.
    for (size_t i = 1; i < server.requests().size(); ++i) {
      EXPECT_EQ(server.requests()[i].reserved, 0u);
    }
  }
}

TEST(BulkNegotiation, CapsAreAskedOnceOfALaterVersionAndOnlyForWishes) {
  BulkWishes two;
  two.bits = 0x6;
  two.params.addNumber(9, 3, 1);
  struct Case {
    const char* name;
    uint8_t version;
    BulkWishes wishes;
    Bytes granted;  // the CAPS reply
    bool wantCaps;
    std::string wantLineEnd;  // empty: open fails with wantErr
    std::string wantErr;
  };
  auto grant = [](uint32_t bits) {
    return protocol::BuildVPNCapsGranted(bits, protocol::CapParams()).value();
  };
  const Case cases[] = {
      {"version 1 server: nothing asked", 1, two, {}, false, "bulk=on", ""},
      {"version 2, no wishes: nothing asked", 2, BulkWishes{}, {}, false, "bulk=on", ""},
      {"version 2, a subset granted", 2, two, grant(0x4), true, "bulk=on caps=0x4", ""},
      {"version 7 is asked the same way", 7, two, grant(0), true, "bulk=on caps=0x0", ""},
      {"a bit never asked for", 2, two, grant(0x5), true, "", "bad VPN CAPS response"},
      {"an error reply ends the open", 2, two, protocol::BuildVPNError("unknown VPN session"),
       true, "", "unknown VPN session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeServer server(io, [&](const FakeRequest& r) {
      if (r.payload.empty()) return FakeReply{protocol::BuildNonVPNError()};
      if (r.payload[0] == protocol::kCmdOpen) {
        return FakeReply{protocol::BuildVPNOpenedBulk(1200, 2097152, c.version)};
      }
      if (r.payload[0] == protocol::kCmdCaps) return FakeReply{c.granted};
      return FakeReply{protocol::BuildVPNClosed()};
    });
    TunSocketPair tun;
    vpnClientOptions o = sessionOptions(server.addr());
    o.bulk = true;
    auto ex = io.get_executor();
    auto client = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.handOver(), "tun"), o);
    ASSERT_TRUE(client);
    StdoutCapture cap;
    Error err;
    const std::shared_ptr<const PumpOffer> offer = bulkOfferWith(c.wishes);
    runTest(io, [&]() -> asio::awaitable<void> {
      err = co_await (*client)->open(*offer);
      co_await (*client)->close();
    });
    const std::string out = cap.text();
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err ? err.message() : "(ok)", c.wantErr);
      EXPECT_EQ((*client)->pumps(), nullptr);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_NE(out.find("server_chunk_max=1200 " + c.wantLineEnd + "\n"), std::string::npos)
          << out;
      EXPECT_NE(dynamic_cast<BulkPumps*>((*client)->pumps()), nullptr);
    }
    // CAPS right after OPEN, on the control lane, with the wishes' bits and parameters,
    // and its frame's reserved word 0.
    std::vector<FakeRequest> caps;
    for (const FakeRequest& r : server.requests()) {
      if (!r.payload.empty() && r.payload[0] == protocol::kCmdCaps) caps.push_back(r);
    }
    ASSERT_EQ(caps.size(), c.wantCaps ? 1u : 0u);
    if (!c.wantCaps) continue;
    EXPECT_EQ(server.requests()[1].payload[0], protocol::kCmdCaps);
    EXPECT_EQ(caps[0].conn, server.requests()[0].conn);
    EXPECT_EQ(caps[0].reserved, 0u);
    Result<protocol::VPNCaps> asked = protocol::ParseVPNCaps(caps[0].payload);
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->sid, (*client)->sid);
    EXPECT_EQ(asked->bits, two.bits);
    EXPECT_EQ(asked->params, two.params);
  }
}

// A scripted bulk server: applies batched uploads by the exactly-once rule, refuses packets
// that begin with 0x99, hangs up instead of answering some requests (after applying them,
// as a reply lost on the way does), and never has anything to download.
struct ScriptedBulkServer {
  uint32_t expected = 0;
  std::vector<Bytes> applied;
  int batches = 0;
  std::vector<int> hangUpOn;  // batch request numbers (from 1) whose reply is lost
  FakeServer::Handler handler() {
    return [this](const FakeRequest& r) {
      if (r.payload.empty()) return FakeReply{protocol::BuildNonVPNError()};
      if (r.payload[0] == protocol::kCmdPullBatch) {
        return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 50ms};
      }
      if (r.payload[0] != protocol::kCmdPushBatch) return FakeReply{protocol::BuildVPNClosed()};
      Result<protocol::VPNPushBatch> b = protocol::ParseVPNPushBatch(r.payload);
      if (!b) return FakeReply{protocol::BuildVPNError(b.error().message())};
      ++batches;
      uint32_t n = b->first;
      int64_t refused = 0;
      for (auto p : b->packets) {
        if (protocol::seqBefore(n, expected)) {
          ++n;
          continue;
        }
        if (n != expected) return FakeReply{protocol::BuildVPNError("gap")};
        if (p[0] == 0x99) {
          ++refused;
        } else {
          applied.emplace_back(p.begin(), p.end());
        }
        ++expected;
        ++n;
      }
      FakeReply reply{protocol::BuildVPNBatchAck(expected, refused, "unsupported IP version")};
      reply.hangUp = std::find(hangUpOn.begin(), hangUpOn.end(), batches) != hangUpOn.end();
      return reply;
    };
  }
};

TEST(BulkUpload, LostRepliesAreResentAndRefusalsDoNotEndIt) {
  asio::io_context io;
  ScriptedBulkServer script;
  script.hangUpOn = {2, 3, 7};
  FakeServer server(io, script.handler());
  TunSocketPair tun;
  auto client = makeClient(io, server.addr(), tun.handOver(), {.reconnectEvery = 4});
  ASSERT_TRUE(client);
  BulkPumps& pumps = client->usePumps(std::make_unique<BulkPumps>(*client, 0));
  auto errors = std::make_shared<ErrorQueue>(io.get_executor());

  std::vector<Bytes> sent, wanted;
  for (int i = 0; i < 300; ++i) {
    Bytes p = patterned(40 + (i * 37) % 1400, static_cast<uint8_t>(i));
    p[0] = (i % 50 == 7) ? 0x99 : 0x45;
    sent.push_back(p);
    if (p[0] != 0x99) wanted.push_back(p);
  }
  auto cap = std::make_unique<StdoutCapture>();
  runTest(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, pumps.uploadLoop(errors),
                   [](std::exception_ptr e) { EXPECT_FALSE(e) << "the pump let an exception escape"; });
    for (size_t i = 0; i < sent.size(); ++i) {
      CO_ASSERT(tun.send(sent[i]));
      if (i % 40 == 0) co_await sleepFor(5ms);  // batches of several sizes
    }
    const bool all = co_await waitUntil([&] { return script.applied.size() >= wanted.size(); }, 10s);
    EXPECT_TRUE(all) << script.applied.size() << " of " << wanted.size();
    co_await sleepFor(50ms);  // anything applied twice would show now
    EXPECT_FALSE(errors->tryTake().has_value());
    co_await client->close();
  });
  const std::string out = cap->text();
  cap.reset();  // what the checks below print must be seen
  EXPECT_EQ(script.applied.size(), wanted.size());
  EXPECT_TRUE(script.applied == wanted) << "not each packet once, in order";
  // A refusal is reported in its batch's reply only: one whose reply was lost is not
  // counted again when the resend is skipped.
  EXPECT_GE(client->refused.load(), 1u);
  EXPECT_LE(client->refused.load(), sent.size() - wanted.size());
  EXPECT_EQ(client->upPackets.load(), sent.size());
  EXPECT_GE(server.connections(), 4);  // the lost replies and the planned reconnects
  EXPECT_NE(out.find("VPN packet refused: "), std::string::npos) << out;
}

}  // namespace
}  // namespace vx::client
