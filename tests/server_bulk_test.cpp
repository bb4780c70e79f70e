// The bulk extension on the wire, against the server program in mock-echo mode, with the
// messages written out by hand as docs/protocol.md lays them out (not through the codec):
// who gets the long OPENED, what a server with --bulk=false says to the batch requests,
// and the exactly-once rules of a batched upload as the replies show them.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMagic = 0x56584231;  // "VXB1"

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes sidBytes(const SessionID& sid) { return Bytes(sid.begin(), sid.end()); }

Bytes records(const std::vector<Bytes>& packets) {
  Bytes out = u16(uint16_t(packets.size()));
  for (const Bytes& p : packets) out = cat({out, u16(uint16_t(p.size())), p});
  return out;
}
Bytes pushBatch(const SessionID& sid, uint32_t first, const std::vector<Bytes>& packets) {
  return cat({{0x34}, sidBytes(sid), u32(first), records(packets)});
}
Bytes pullBatch(const SessionID& sid, uint32_t ack, uint32_t from, uint32_t budget) {
  return cat({{0x35}, sidBytes(sid), u32(ack), u32(from), u32(budget)});
}
Bytes batchAck(uint32_t next, uint16_t refused, std::string_view refusal = "") {
  return cat({{0x45}, u32(next), u16(refused), text(refusal)});
}
Bytes batchData(uint32_t first, const std::vector<Bytes>& packets) {
  return cat({{0x46}, u32(first), records(packets)});
}

const IPv4Bytes kPublic{192, 0, 2, 1};
const IPv4Bytes kLan{192, 168, 1, 1};

class ServerBulk : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                                  "--chunk-max=1200", "--poll-wait=200ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = startServer(args);
    ASSERT_TRUE(server) << "server did not start";
    c = VpnTestClient::connect("127.0.0.1", server.port);
    ASSERT_TRUE(c);
  }
  // The reply payload to one request frame with the given reserved word.
  Bytes call(const Bytes& payload, uint32_t reserved = 0) {
    static uint32_t id = 100;
    ++id;
    EXPECT_TRUE(c->sendRequest(id, payload, reserved));
    std::optional<Response> r = c->readResponse(5s);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->requestID, id);
    return r->payload;
  }
  Bytes open(uint32_t reserved) { return call(openMsg(sid, kTestToken), reserved); }

  RunningServer server;
  std::unique_ptr<VpnTestClient> c;
  SessionID sid = newSessionID();
};

TEST_F(ServerBulk, OnlyAClientThatAsksGetsTheLongOpened) {
  start();
  // A base client's OPEN gets the base 3 bytes, and so does any other reserved word.
  EXPECT_EQ(open(0), (Bytes{0x40, 0x04, 0xB0}));
  EXPECT_EQ(open(kMagic + 1), (Bytes{0x40, 0x04, 0xB0}));
  // The chunk limit, version 2 (it takes CAPS; a version 1 client reads it as version 1),
  // and the largest batch: the frame limit.
  EXPECT_EQ(open(kMagic), cat({{0x40, 0x04, 0xB0, 0x02}, u32(2097152)}));
}

Bytes caps(const SessionID& sid, uint32_t bits, const Bytes& params = {}) {
  return cat({{0x36}, sidBytes(sid), u32(bits), params});
}

TEST_F(ServerBulk, CapsIsAnsweredOnlyForABulkSessionAndSettlesOnce) {
  start();
  const Bytes nonVPN = cat({{0x7F}, text("this binary accepts VexlorTCP VPN packet commands only")});
  // Before OPEN: a well-formed CAPS names a session the server does not hold.
  EXPECT_EQ(call(caps(sid, 1)), cat({{0x7F}, text("unknown VPN session")}));
  // A base session gets what a base or version 1 server answers an unknown command.
  ASSERT_EQ(open(0).size(), 3u);
  EXPECT_EQ(call(caps(sid, 1)), nonVPN);
  ASSERT_EQ(open(kMagic).size(), 8u);
  EXPECT_EQ(call(caps(sid, 0, {1, 4, 0})), cat({{0x7F}, text("bad VPN CAPS parameters")}));
  EXPECT_EQ(call(Bytes{0x36, 1, 2}), nonVPN);  // too short to name a session
  // Bits nobody knows are never granted; parameters of unknown types are passed over.
  const Bytes granted = call(caps(sid, 0x80000000u, {200, 2, 7, 7}));
  ASSERT_GE(granted.size(), 5u);
  EXPECT_EQ(Bytes(granted.begin(), granted.begin() + 5), cat({{0x47}, u32(0)}));
  // A retry (its answer lost) gets the same answer, whatever it asks.
  EXPECT_EQ(call(caps(sid, 0xFFFFFFFFu)), granted);
  // The batches of a session without capabilities are version 1's.
  const Bytes a = ipv4Packet(kClientV4, kPublic, 60);
  EXPECT_EQ(call(pushBatch(sid, 0, {a})), batchAck(1, 0));
}

Bytes pullNext(const SessionID& sid, uint32_t ack, std::optional<uint32_t> again, uint32_t budget) {
  return cat({{0x37}, sidBytes(sid), u32(ack), {uint8_t(again ? 1 : 0)}, u32(again.value_or(0)),
              u32(budget)});
}

TEST_F(ServerBulk, LanesTakeUploadsOutOfOrderAndNumberDownloadsAsTheyAreHandedOut) {
  start({"--bulk-lanes-max=2", "--vpn-window-bytes=1048576", "--vpn-reorder-bytes=65536"});
  ASSERT_EQ(open(kMagic).size(), 8u);
  // Four lanes asked for, two granted, with the server's reorder bytes and window ceiling.
  EXPECT_EQ(call(caps(sid, 1, {1, 1, 4})),
            cat({{0x47}, u32(1), {1, 1, 2}, {2, 4}, u32(65536), {3, 4}, u32(1048576)}));
  auto second = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(second);
  auto on = [&](VpnTestClient& conn, const Bytes& payload) {
    static uint32_t id = 500;
    EXPECT_TRUE(conn.sendRequest(++id, payload));
    std::optional<Response> r = conn.readResponse(5s);
    EXPECT_TRUE(r);
    return r ? r->payload : Bytes();
  };
  const Bytes a = ipv4Packet(kClientV4, kPublic, 60), b = ipv4Packet(kClientV4, kLan, 61),
              d = ipv4Packet(kClientV4, kPublic, 62), e = ipv4Packet(kClientV4, kPublic, 63);
  // Packets 2 and 3 come first, on the second connection: held, nothing applied yet.
  EXPECT_EQ(on(*second, pushBatch(sid, 2, {d, e})), batchAck(0, 0));
  EXPECT_EQ(on(*second, pushBatch(sid, 2, {d, e})), batchAck(0, 0));  // held once
  // Packets 0 and 1 fill the gap: all four applied in order, b's refusal in this reply.
  EXPECT_EQ(call(pushBatch(sid, 0, {a, b})),
            batchAck(4, 1, "destination 192.168.1.1 is blocked; use --allow-private to permit it"));
  EXPECT_EQ(on(*second, pushBatch(sid, 2, {d, e})), batchAck(4, 0));  // a late resend
  // More than the reorder bytes ahead of a gap is refused; what came before stays.
  const Bytes big = ipv4Packet(kClientV4, kPublic, 40000);
  EXPECT_EQ(call(pushBatch(sid, 6, {big, big})), cat({{0x7F}, text("upload reorder buffer full")}));

  // The echoes a, d, e are numbered as they are handed out, to whichever connection asks:
  // one each within a budget of 1 byte.
  EXPECT_EQ(on(*second, pullNext(sid, 0xFFFFFFFF, std::nullopt, 1)), batchData(0, {a}));
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, std::nullopt, 1)), batchData(1, {d}));
  // Asked again from 0 (a connection failed): what is in flight from there, in replies that
  // go on from each other on one connection, then EMPTY at once when there is no more.
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, 0, 1)), batchData(0, {a}));
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, 0, 1)), batchData(1, {d}));
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, 0, 1)), (Bytes{0x43}));
  // An acknowledgement of 0 drops it: again from 0 starts at 1 on a new connection.
  c = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(c);
  EXPECT_EQ(call(pullNext(sid, 0, 0, 100000)), batchData(1, {d}));
  EXPECT_EQ(call(pullNext(sid, 1, std::nullopt, 100000)), batchData(2, {e}));
  // Nothing left: a fresh request waits out the poll wait.
  EXPECT_EQ(call(pullNext(sid, 2, std::nullopt, 100000)), (Bytes{0x43}));
  // PULL BATCH names packets by number, which a lanes session has not given yet.
  EXPECT_EQ(call(pullBatch(sid, 2, 3, 1000)),
            cat({{0x7F}, text("VPN session downloads with PULL NEXT")}));
}

TEST_F(ServerBulk, PullNextIsAnUnknownCommandToASessionWithoutLanes) {
  start({"--bulk-lanes-max=0"});
  const Bytes nonVPN = cat({{0x7F}, text("this binary accepts VexlorTCP VPN packet commands only")});
  ASSERT_EQ(open(kMagic).size(), 8u);
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, std::nullopt, 1000)), nonVPN);
  EXPECT_EQ(call(caps(sid, 1, {1, 1, 4})), cat({{0x47}, u32(0)}));  // not granted
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, std::nullopt, 1000)), nonVPN);
  EXPECT_EQ(call(cat({pullNext(sid, 0, std::nullopt, 1), {0}})), nonVPN);
}

TEST_F(ServerBulk, WithBulkOffTheServerIsABaseServer) {
  start({"--bulk=false"});
  EXPECT_EQ(open(kMagic), (Bytes{0x40, 0x04, 0xB0}));
  const Bytes nonVPN = cat({{0x7F}, text("this binary accepts VexlorTCP VPN packet commands only")});
  EXPECT_EQ(call(pushBatch(sid, 0, {ipv4Packet(kClientV4, kPublic, 60)})), nonVPN);
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 1000)), nonVPN);
  EXPECT_EQ(call(caps(sid, 1)), nonVPN);
  EXPECT_EQ(call(pullNext(sid, 0xFFFFFFFF, std::nullopt, 1000)), nonVPN);
}

TEST_F(ServerBulk, BatchedUploadAppliesEachPacketOnceAndReportsRefusals) {
  start();
  ASSERT_EQ(open(kMagic).size(), 8u);
  const Bytes a = ipv4Packet(kClientV4, kPublic, 60), b = ipv4Packet(kClientV4, kLan, 61),
              d = ipv4Packet(kClientV4, kPublic, 1300), e = ipv4Packet(kClientV4, kPublic, 63);
  // The refused packet is dropped and its number used: the one behind it goes through.
  EXPECT_EQ(call(pushBatch(sid, 0, {a, b, d})),
            batchAck(3, 1, "destination 192.168.1.1 is blocked; use --allow-private to permit it"));
  // The same batch again (a lost reply): nothing applied twice, nothing refused again.
  EXPECT_EQ(call(pushBatch(sid, 0, {a, b, d})), batchAck(3, 0));
  // A gap is an error; the batch that fits goes on from there.
  EXPECT_EQ(call(pushBatch(sid, 4, {e})), cat({{0x7F}, text("upload sequence 4 expected 3")}));
  EXPECT_EQ(call(pushBatch(sid, 2, {d, e})), batchAck(4, 0));

  // The echoes: a, d, e once each, whole (d is longer than the chunk limit), within the
  // budget but at least one packet. A second request on the same connection that names a
  // packet the reply before it handed out was sent before that reply arrived: it goes on
  // after it.
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 1)), batchData(0, {a}));
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 100000)), batchData(1, {d, e}));
  // A new connection (the old one failed) asks again from 0: nothing was acknowledged, so
  // everything is still there.
  c = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(c);
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 100000)), batchData(0, {a, d, e}));
  // Acknowledged through 1; on this connection the next batch starts after 2: EMPTY after
  // the poll wait.
  EXPECT_EQ(call(pullBatch(sid, 1, 2, 100000)), (Bytes{0x43}));
  c = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(c);
  EXPECT_EQ(call(pullBatch(sid, 1, 2, 100000)), batchData(2, {e}));
  // A base PULL sees the same queue: packet 0 went with the acknowledgement.
  EXPECT_EQ(call(pullMsg(sid, 0xFFFFFFFF, 0, 0, 100)), (Bytes{0x43}));
}

TEST_F(ServerBulk, MalformedBatchesGetTheParsersMessages) {
  start();
  ASSERT_EQ(open(kMagic).size(), 8u);
  const Bytes a = ipv4Packet(kClientV4, kPublic, 60);
  Bytes shortRecord = pushBatch(sid, 0, {a});
  shortRecord.pop_back();
  EXPECT_EQ(call(shortRecord), cat({{0x7F}, text("bad VPN batch PUSH packets")}));
  EXPECT_EQ(call(pullBatch(sid, 0, 1, 0)), cat({{0x7F}, text("bad VPN batch PULL budget")}));
  EXPECT_EQ(call(cat({pullBatch(sid, 0, 1, 1), {0}})), cat({{0x7F}, text("bad VPN batch PULL")}));
  // None of it changed the session: packet 0 is still the one expected.
  EXPECT_EQ(call(pushBatch(sid, 0, {a})), batchAck(1, 0));
}

TEST_F(ServerBulk, BatchRequestsOfAnyOtherSessionGetTheBaseServersAnswer) {
  start();
  const Bytes nonVPN = cat({{0x7F}, text("this binary accepts VexlorTCP VPN packet commands only")});
  const Bytes a = ipv4Packet(kClientV4, kPublic, 60);
  // A well-formed batch for a session the server does not hold: what a bulk client meets
  // after a server restart. Malformed, it is just an unknown command.
  EXPECT_EQ(call(pushBatch(sid, 0, {a})), cat({{0x7F}, text("unknown VPN session")}));
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 1000)), cat({{0x7F}, text("unknown VPN session")}));
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 0)), nonVPN);
  // A session opened without the magic, and payloads too short to name one.
  ASSERT_EQ(open(0).size(), 3u);
  EXPECT_EQ(call(pushBatch(sid, 0, {a})), nonVPN);
  EXPECT_EQ(call(pullBatch(sid, 0xFFFFFFFF, 0, 1000)), nonVPN);
  EXPECT_EQ(call(Bytes{0x34}), nonVPN);
  EXPECT_EQ(call(Bytes{0x35, 1, 2}), nonVPN);
  // The base protocol of that session is untouched: packet 0 is still the one expected.
  const std::optional<Response> ack = [&] {
    EXPECT_TRUE(c->sendRequest(7, pushMsg(sid, 0, 0, 60, a)));
    return c->readResponse(5s);
  }();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, cat({{0x41}, u32(0), u16(60)}));
}

}  // namespace
}  // namespace vx::testing
