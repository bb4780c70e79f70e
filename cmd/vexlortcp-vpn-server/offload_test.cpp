// The server's side of segmentation offload: what reaches a TUN device that takes it, one
// that does not and one that refuses it; the checks on a super-packet's header; the TUN
// reader's large segments handed to a session as its packets; and the counters, which count
// what the kernel would count (a super-packet as its segments).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"
#include "cmd/vexlortcp-vpn-server/dispatch_caps.h"
#include "cmd/vexlortcp-vpn-server/engine_test_util.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "cmd/vexlortcp-vpn-server/tun_reader.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/offload/gso.h"
#include "tests/support/tun_socket_pair.h"
#include "internal/offload/test_packets.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/offload_record.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using offload::GsoType;
using offload::OffloadHeader;
using offload::test::counting;
using offload::test::tcpPacket;

const TunFeatures kOffloadTun{.vnetHeader = true, .checksum = true, .tcpSegmentation = true,
                              .udpSegmentation = true};
const TunFeatures kRefusingTun{.vnetHeader = true};  // the header, but the device took no offload

struct Datagram {
  OffloadHeader h;
  std::vector<uint8_t> packet;
};

// A TUN device over one end of a socketpair, with the features given; the test reads and
// writes the other end.
struct Device {
  explicit Device(TunFeatures f) : features(f) { dev = newFdTunDevice(pair.handOver(), "vxt", f); }
  // What the server wrote, one datagram each, its header decoded where it has one.
  std::vector<Datagram> written() {
    std::vector<Datagram> out;
    std::vector<uint8_t> buf(70000);
    for (;;) {
      const ssize_t n = ::recv(pair.peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      size_t head = features.vnetHeader ? offload::kVnetHeaderSize : 0;
      Datagram d;
      if (head) {
        Result<OffloadHeader> h = offload::DecodeVnetHeader(
            std::span<const uint8_t, offload::kVnetHeaderSize>(buf.data(), head));
        EXPECT_TRUE(h.ok());
        if (h) d.h = *h;
      }
      d.packet.assign(buf.begin() + long(head), buf.begin() + n);
      out.push_back(std::move(d));
    }
    return out;
  }
  void send(const OffloadHeader& h, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> d(offload::kVnetHeaderSize);
    offload::EncodeVnetHeader(h, std::span<uint8_t, offload::kVnetHeaderSize>(d.data(), d.size()));
    d.insert(d.end(), p.begin(), p.end());
    ASSERT_EQ(::send(pair.peer, d.data(), d.size(), 0), ssize_t(d.size()));
  }
  TunFeatures features;
  vx::testing::TunSocketPair pair;
  std::shared_ptr<TunDevice> dev;
};

std::vector<std::vector<uint8_t>> cut(const OffloadHeader& h, const std::vector<uint8_t>& p) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  offload::Segment(h, p, scratch, [&](std::span<const uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  return out;
}

// A super-packet of the session's address standing for `n` segments of `mss` bytes.
std::pair<OffloadHeader, std::vector<uint8_t>> super(int version, size_t n, size_t mss) {
  auto p = tcpPacket({.version = version}, counting(n * mss));
  offload::test::makePartial(p);
  OffloadHeader h;
  h.needsChecksum = true;
  h.gso = version == 4 ? GsoType::TcpV4 : GsoType::TcpV6;
  h.segmentSize = uint16_t(mss);
  h.checksumStart = uint16_t(version == 4 ? 20 : 40);
  h.checksumOffset = 16;
  h.headerLength = uint16_t(h.checksumStart + 32);
  return {h, p};
}

struct Offload : ::testing::Test {
  std::shared_ptr<vpnSession> open(std::shared_ptr<UploadSink> s, CapsSettings caps = {}) {
    sink = std::move(s);
    manager = vpnManager::newVPNManager(io, {.sink = sink, .debug = &stats, .caps = caps});
    auto got = manager->addOrGet(sidOf(1), ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1280);
    EXPECT_TRUE(got.ok());
    got.value()->allowBulk();
    return *got;
  }
  // Uploads packets (with their headers) as one batch from upload number 0.
  Result<vpnSession::BatchPushResult> push(vpnSession& s, const std::vector<std::vector<uint8_t>>& packets,
                                           std::vector<OffloadHeader> headers = {}) {
    std::vector<protocol::ByteView> views(packets.begin(), packets.end());
    return s.pushBatch(0, views, headers);
  }
  asio::io_context io;
  debugStats stats;
  std::shared_ptr<UploadSink> sink;
  std::unique_ptr<vpnManager> manager;
};

TEST_F(Offload, ConsecutiveSegmentsReachAnOffloadDeviceJoined) {
  Device tun(kOffloadTun);
  auto s = open(newTunWriter(tun.dev, false, &stats));
  std::vector<std::vector<uint8_t>> in;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    in.push_back(tcpPacket({.seq = 1000 + i * 1200, .id = uint16_t(5 + i)}, counting(1200, uint8_t(i))));
    bytes += in.back().size();
  }
  Result<vpnSession::BatchPushResult> r = push(*s, in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->next, 10u);
  EXPECT_EQ(r->refused, 0);
  const auto got = tun.written();
  ASSERT_EQ(got.size(), 1u) << "one write for the ten";
  EXPECT_EQ(got[0].h.gso, GsoType::TcpV4);
  EXPECT_EQ(got[0].h.segmentSize, 1200);
  EXPECT_EQ(cut(got[0].h, got[0].packet), in);
  EXPECT_EQ(stats.upPackets.load(), 10u) << "counted as the packets they were";
  EXPECT_EQ(stats.upBytes.load(), bytes);

  // A single packet, as the base protocol uploads it, goes as it is behind a plain header.
  ASSERT_FALSE(sink->accept(Uploader{s->ipv4, s->ipv6, *s}, in[0]));
  const auto one = tun.written();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].h.plain());
  EXPECT_EQ(one[0].packet, in[0]);
}

TEST_F(Offload, ASuperPacketGoesWholeOrCutAsTheDeviceTakesIt) {
  struct Case {
    const char* what;
    TunFeatures features;
    bool whole;
  };
  const Case cases[] = {
      {"a device with segmentation offload", kOffloadTun, true},
      {"a device that refused offload", kRefusingTun, false},
      {"a device without the offload header", TunFeatures{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stats.upPackets = 0;
    Device tun(c.features);
    auto s = open(newTunWriter(tun.dev, false, &stats));
    for (int version : {4, 6}) {
      const auto made1 = super(version, 20, 1200);
      const OffloadHeader h = made1.first;
      const std::vector<uint8_t> p = made1.second;
      Result<vpnSession::BatchPushResult> r = push(*s, {p}, {h});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->refused, 0);
      s->startSequencesAtForTest(0, 0);
      const auto got = tun.written();
      if (c.whole) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].h, h);
        EXPECT_EQ(got[0].packet, p);
      } else {
        const auto want = cut(h, p);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_TRUE(got[i].h.plain());
          EXPECT_TRUE(offload::test::checksumsHold(got[i].packet)) << i;
          EXPECT_EQ(got[i].packet, want[i]) << i;
        }
      }
    }
    EXPECT_EQ(stats.upPackets.load(), 40u);
  }
}

TEST_F(Offload, AHeaderIsCheckedWithThePacketAndTheChecksApplyToItsHeaders) {
  Device tun(kOffloadTun);
  auto s = open(newTunWriter(tun.dev, false, &stats));
  const auto made2 = super(4, 4, 1000);
  const OffloadHeader h = made2.first;
  const std::vector<uint8_t> p = made2.second;
  OffloadHeader atSource = h;
  atSource.checksumStart = 0;  // with offset 12: the checksum written over the source address
  atSource.checksumOffset = 12;
  OffloadHeader wrongType = h;
  wrongType.gso = GsoType::TcpV6;
  auto foreign = p;
  foreign[15] = 3;  // 10.123.0.3
  auto blocked = p;
  blocked[16] = 10;  // 10.18.0.2
  struct Case {
    const char* what;
    OffloadHeader h;
    std::vector<uint8_t> packet;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"checksum aimed at the source address", atSource, p,
       "bad offload header: fields do not match the packet's headers"},
      {"IPv6 segmentation of an IPv4 packet", wrongType, p,
       "bad offload header: segmentation type does not match the packet"},
      {"a foreign source", h, foreign, "source 10.123.0.3 does not match session address"},
      {"a private destination", h, blocked,
       "destination 10.18.0.2 is blocked; use --allow-private to permit it"},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    std::vector<protocol::ByteView> views{c.packet};
    std::vector<OffloadHeader> headers{c.h};
    Result<vpnSession::BatchPushResult> r = s->pushBatch(n++, views, headers);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->refused, 1) << c.what;
    EXPECT_EQ(r->firstRefusal, c.want) << c.what;
  }
  EXPECT_TRUE(tun.written().empty()) << "nothing refused reaches the device";
  EXPECT_EQ(stats.refusedMalformed.load(), 2u);
  EXPECT_EQ(stats.refusedSource.load(), 1u);
  EXPECT_EQ(stats.refusedDestination.load(), 1u);
  EXPECT_EQ(stats.upPackets.load(), 0u);
}

TEST_F(Offload, TheReaderHandsASessionTheSegmentsOfWhatTheKernelJoined) {
  Device tun(kOffloadTun);
  auto s = open(newTunWriter(tun.dev, false, &stats));
  // A return packet for the session: from the internet host to 10.123.0.2.
  auto p = tcpPacket({.version = 4}, counting(5 * 1300));
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  // Left partial with the swapped addresses; the header is that of any such packet.
  const OffloadHeader h = super(4, 5, 1300).first;
  offload::test::makePartial(p);
  OffloadHeader kernel = h;
  kernel.headerLength = 128;  // the kernel's linear part, more than the headers
  tun.send(kernel, p);
  TunReader reader(tun.dev, *manager, &stats);
  std::vector<std::vector<uint8_t>> got;
  for (uint32_t seq = 0; seq < 5; ++seq) {
    auto r = runFor(io, s->pull(protocol::kNoAck, seq, 0, 65535, 2s));
    ASSERT_TRUE(r && r->ok() && !(*r)->empty) << seq;
    got.push_back((*r)->piece);
  }
  reader.stop();
  EXPECT_EQ(got, cut(h, p));
  for (const auto& g : got) EXPECT_TRUE(offload::test::checksumsHold(g));
  EXPECT_EQ(stats.downPackets.load(), 5u);
}

TEST_F(Offload, TheEchoReturnsASuperPacketAsItsSegments) {
  auto s = open(newEchoSink(false, &stats));
  const auto made4 = super(6, 3, 1000);
  const OffloadHeader h = made4.first;
  const std::vector<uint8_t> p = made4.second;
  Result<vpnSession::BatchPushResult> r = push(*s, {p}, {h});
  ASSERT_TRUE(r.ok());
  const auto want = cut(h, p);
  for (uint32_t seq = 0; seq < 3; ++seq) {
    auto got = runFor(io, s->pull(protocol::kNoAck, seq, 0, 65535, 0ms));
    ASSERT_TRUE(got && got->ok() && !(*got)->empty);
    EXPECT_EQ((*got)->piece, want[seq]);
  }
  EXPECT_EQ(stats.upPackets.load(), 3u);
}

// With offload records negotiated, a super-packet crosses as one record both ways: the
// upload's reaches the device whole, a record whose prefix cannot be read is refused like a
// malformed packet, and the reader's stays one record in the queue (cut only where a record
// could not hold it).
TEST_F(Offload, WithOffloadRecordsASuperPacketIsOneRecordBothWays) {
  Device tun(kOffloadTun);
  auto s = open(newTunWriter(tun.dev, false, &stats));
  s->allowOffloadRecords();
  const auto made5 = super(4, 20, 1200);
  const OffloadHeader h = made5.first;
  const std::vector<uint8_t> p = made5.second;
  const auto small = tcpPacket({.seq = 99999}, counting(100));
  protocol::BatchBuilder b = protocol::BatchBuilder::pushBatch(s->sid, 0);
  ASSERT_TRUE(b.addWithOffload(h, p));
  const std::vector<uint8_t> unreadable = {0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0x45};  // kind 7
  ASSERT_TRUE(b.addOffloadBody(unreadable));
  ASSERT_TRUE(b.addWithOffload({}, small));
  const protocol::Bytes payload = b.take();
  const CredentialStore credentials("t");
  Reply r = answerPushBatch(Request{.payload = payload, .credentials = credentials, .manager = *manager});
  Result<protocol::VPNBatchAck> ack = protocol::ParseVPNBatchAck(r.payload);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->next, 3u);
  EXPECT_EQ(ack->refused, 1);
  EXPECT_EQ(ack->refusal, "bad VPN offload record");
  EXPECT_EQ(stats.refusedMalformed.load(), 1u);
  const auto got = tun.written();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h, h);
  EXPECT_EQ(got[0].packet, p);
  EXPECT_EQ(got[1].packet, small);
  EXPECT_EQ(stats.upPackets.load(), 21u) << "twenty segments and one packet";

  // Downloads: what the kernel hands over stays whole, but for a record's limit.
  auto [h6, big] = super(6, 54, 1213);  // 65502 payload bytes behind 72 of headers
  ASSERT_GT(big.size(), protocol::kMaxOffloadRecordPacket);
  ASSERT_TRUE(s->enqueueOffload(h, p));
  ASSERT_TRUE(s->enqueueOffload(h6, big));
  ASSERT_TRUE(s->enqueue(small));
  std::vector<protocol::OffloadRecord> records;
  std::vector<protocol::Bytes> replies;
  for (uint32_t from = 0; from < 4;) {
    auto reply = runFor(io, s->pullBatch(protocol::kNoAck, from, 1 << 20, 0ms));
    ASSERT_TRUE(reply && reply->ok());
    replies.push_back((*reply)->payload);
    Result<protocol::VPNBatchData> data = protocol::ParseVPNBatchData(replies.back(), true);
    ASSERT_TRUE(data.ok() && !data->empty);
    for (auto rec : data->packets) {
      Result<protocol::OffloadRecord> one = protocol::ParseOffloadRecord(rec);
      ASSERT_TRUE(one.ok());
      records.push_back(*one);
    }
    from = (*reply)->end;
  }
  ASSERT_EQ(records.size(), 4u) << "the super-packet, the large one in two, the packet";
  EXPECT_EQ(records[0].header, h);
  EXPECT_TRUE(std::equal(records[0].packet.begin(), records[0].packet.end(), p.begin(), p.end()));
  std::vector<std::vector<uint8_t>> viaRecords;
  for (int i : {1, 2}) {
    EXPECT_LE(records[i].packet.size(), protocol::kMaxOffloadRecordPacket);
    std::vector<uint8_t> piece(records[i].packet.begin(), records[i].packet.end());
    for (auto& seg : cut(records[i].header, piece)) viaRecords.push_back(std::move(seg));
  }
  EXPECT_EQ(viaRecords, cut(h6, big));
  EXPECT_TRUE(records[3].header.plain());
  EXPECT_EQ(stats.downPackets.load(), 20u + 54u + 1u);
}

// The capability is the CAPS exchange's: granted where the server has it on (a server with
// --bulk-offload=false is a peer without it), asked again it answers the same, and once
// granted the packets queued before get a plain prefix, so that no reply mixes the two.
TEST_F(Offload, CapsGrantsOffloadRecordsAndTheQueueFollows) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "server with offload records" : "server without");
    auto s = open(newEchoSink(false, &stats), CapsSettings{.offload = on});
    const auto before = tcpPacket({}, counting(100));
    ASSERT_TRUE(s->enqueue(before));
    Result<protocol::Bytes> ask = protocol::BuildVPNCaps(s->sid, protocol::kCapOffload | (1u << 30), {});
    ASSERT_TRUE(ask.ok());
    const CredentialStore credentials("t");
    for (int round = 0; round < 2; ++round) {  // a retry gets the same answer
      Reply r = answerCaps(Request{.payload = *ask, .credentials = credentials, .manager = *manager});
      Result<protocol::VPNCapsGranted> g = protocol::ParseVPNCapsGranted(r.payload);
      ASSERT_TRUE(g.ok()) << g.error().message();
      EXPECT_EQ(g->bits, on ? protocol::kCapOffload : 0u) << "never a bit the server does not know";
    }
    EXPECT_EQ(s->offloadRecords(), on);
    auto reply = runFor(io, s->pullBatch(protocol::kNoAck, 0, 1 << 20, 0ms));
    ASSERT_TRUE(reply && reply->ok());
    Result<protocol::VPNBatchData> data = protocol::ParseVPNBatchData((*reply)->payload, on);
    ASSERT_TRUE(data.ok() && data->packets.size() == 1);
    std::vector<uint8_t> got(data->packets[0].begin(), data->packets[0].end());
    if (on) {
      Result<protocol::OffloadRecord> rec = protocol::ParseOffloadRecord(data->packets[0]);
      ASSERT_TRUE(rec.ok());
      EXPECT_TRUE(rec->header.plain());
      got.assign(rec->packet.begin(), rec->packet.end());
    }
    EXPECT_EQ(got, before);
  }
}

}  // namespace
}  // namespace vx::server
