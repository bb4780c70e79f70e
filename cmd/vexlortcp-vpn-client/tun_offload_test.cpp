// A TUN descriptor with the kernel's offload header, as the launcher hands it over, and a
// plain one, as Android does: reads give plain packets either way, a download's consecutive
// segments reach the offload descriptor joined and a plain one as they were, and the
// counters count what the kernel would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "cmd/vexlortcp-vpn-client/bulk_pumps.h"
#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "cmd/vexlortcp-vpn-client/options.h"
#include "cmd/vexlortcp-vpn-client/tun_file.h"
#include "internal/offload/gso.h"
#include "internal/offload/test_packets.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/offload_record.h"

namespace vx::client {
namespace {

using namespace testutil;
using offload::GsoType;
using offload::OffloadHeader;
using offload::test::counting;
using offload::test::tcpPacket;

constexpr size_t kHead = offload::kVnetHeaderSize;

std::vector<uint8_t> withHeader(const OffloadHeader& h, const std::vector<uint8_t>& p) {
  std::vector<uint8_t> d(kHead);
  offload::EncodeVnetHeader(h, std::span<uint8_t, kHead>(d.data(), kHead));
  d.insert(d.end(), p.begin(), p.end());
  return d;
}

std::vector<std::vector<uint8_t>> cut(const OffloadHeader& h, const std::vector<uint8_t>& p) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  offload::Segment(h, p, scratch, [&](std::span<const uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  return out;
}

std::pair<OffloadHeader, std::vector<uint8_t>> super(size_t n, size_t mss, uint32_t seq = 1000) {
  auto p = tcpPacket({.version = 6, .seq = seq}, counting(n * mss));
  offload::test::makePartial(p);
  OffloadHeader h{.needsChecksum = true, .gso = GsoType::TcpV6, .headerLength = 72,
                  .segmentSize = uint16_t(mss), .checksumStart = 40, .checksumOffset = 16};
  return {h, p};
}

// What the peer end holds, one datagram each.
std::vector<std::vector<uint8_t>> drain(int fd) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(70000);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

void sendRaw(int fd, const std::vector<uint8_t>& d) {
  ASSERT_EQ(::send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
}

TEST(TunOffload, ReadsHandOutPlainPacketsWhateverTheKernelJoined) {
  asio::io_context io;
  TunSocketPair pair;
  TunFile tun(io.get_executor(), pair.client, "tun", /*offloadHeader=*/true);
  const auto a = tcpPacket({.version = 4}, counting(300));
  const auto made1 = super(5, 1000);
  const OffloadHeader h = made1.first;
  const std::vector<uint8_t> big = made1.second;
  OffloadHeader kernel = h;
  kernel.headerLength = 200;  // the kernel's linear part
  sendRaw(pair.peer, withHeader({}, a));
  sendRaw(pair.peer, withHeader(kernel, big));
  auto junk = big;
  junk[6] = 17;  // TCP segmentation of a packet that says UDP: dropped
  sendRaw(pair.peer, withHeader(h, junk));
  sendRaw(pair.peer, withHeader({}, a));
  std::vector<std::vector<uint8_t>> got;
  runTest(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65535);
    while (got.size() < 7) {
      Result<size_t> n = co_await tun.read(buf);
      EXPECT_TRUE(n.ok());
      if (!n) co_return;
      if (*n > 0) got.emplace_back(buf.begin(), buf.begin() + long(*n));
    }
  });
  std::vector<std::vector<uint8_t>> want = {a};
  for (auto& s : cut(h, big)) want.push_back(s);
  want.push_back(a);
  EXPECT_EQ(got, want);
  for (const auto& p : got) EXPECT_TRUE(offload::test::checksumsHold(p));
}

TEST(TunOffload, WritesCarryAHeaderOnlyWhereTheDescriptorHasOne) {
  asio::io_context io;
  TunSocketPair withHead, plain;
  TunFile vnet(io.get_executor(), withHead.client, "tun", true);
  TunFile android(io.get_executor(), plain.client, "android-tun", false);
  const auto a = tcpPacket({.version = 4}, counting(100));
  const auto made2 = super(3, 1000);
  const OffloadHeader h = made2.first;
  const std::vector<uint8_t> big = made2.second;
  runTest(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(*co_await vnet.write(a), a.size()) << "the header is not counted";
    EXPECT_EQ(*co_await vnet.writeOffload(h, big), big.size());
    EXPECT_EQ(*co_await android.write(a), a.size());
    EXPECT_EQ(*co_await android.writeOffload(h, big), big.size());
  });
  EXPECT_EQ(drain(withHead.peer), (std::vector<std::vector<uint8_t>>{withHeader({}, a), withHeader(h, big)}));
  std::vector<std::vector<uint8_t>> want = {a};
  for (auto& s : cut(h, big)) want.push_back(s);
  EXPECT_EQ(drain(plain.peer), want) << "a plain descriptor gets the segments";
}

TEST(TunOffload, ADownloadsSegmentsAreJoinedForAnOffloadDescriptor) {
  for (bool offloadHeader : {true, false}) {
    SCOPED_TRACE(offloadHeader ? "offload descriptor" : "plain descriptor");
    asio::io_context io;
    TunSocketPair pair;
    auto ex = io.get_executor();
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, pair.client, "tun", offloadHeader),
                             sessionOptions("127.0.0.1:9"));
    ASSERT_TRUE(made.ok());
    vpnClient& c = **made;
    std::vector<std::vector<uint8_t>> in;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < 6; ++i) {
      in.push_back(tcpPacket({.seq = 7 + i * 1000, .id = uint16_t(i)}, counting(1000, uint8_t(i))));
      bytes += in.back().size();
    }
    in.push_back(offload::test::udpPacket(4, counting(50)));
    bytes += in.back().size();
    std::vector<ByteView> views(in.begin(), in.end());
    runTest(io, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await c.writeDownloadedMany(views));
    });
    const auto got = drain(pair.peer);
    if (offloadHeader) {
      ASSERT_EQ(got.size(), 2u) << "the six segments in one write, then the datagram";
      Result<OffloadHeader> h = offload::DecodeVnetHeader(std::span<const uint8_t, kHead>(got[0].data(), kHead));
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->gso, GsoType::TcpV4);
      auto all = cut(*h, std::vector<uint8_t>(got[0].begin() + kHead, got[0].end()));
      all.emplace_back(got[1].begin() + kHead, got[1].end());
      EXPECT_EQ(all, in);
    } else {
      EXPECT_EQ(got, in);
    }
    EXPECT_EQ(c.downPackets.load(), 7u);
    EXPECT_EQ(c.downBytes.load(), bytes);
  }
}

// With offload records negotiated, a super-packet crosses as one record both ways: read
// whole from an offload descriptor (cut in two where a record cannot hold it) and sent
// with its header; a downloaded one written whole to an offload descriptor, or as its
// segments to a plain one, as Android gives.
TEST(TunOffload, WithOffloadRecordsASuperPacketCrossesAsOneRecord) {
  for (bool offloadHeader : {true, false}) {
    SCOPED_TRACE(offloadHeader ? "offload descriptor" : "plain descriptor");
    asio::io_context io;
    const auto made3 = super(30, 1208, 777);
    const OffloadHeader down = made3.first;
    const std::vector<uint8_t> downPacket = made3.second;
    const auto downPlain = tcpPacket({.version = 4}, counting(80));
    std::vector<protocol::OffloadRecord> uploaded;
    std::vector<Bytes> uploads;
    bool served = false;
    FakeServer server(io, [&](const FakeRequest& r) {
      if (r.payload[0] == protocol::kCmdPushBatch) {
        Result<protocol::VPNPushBatch> b = protocol::ParseVPNPushBatch(r.payload, true);
        EXPECT_TRUE(b.ok());
        uploads.push_back(r.payload);
        for (auto rec : b->packets) uploaded.push_back(*protocol::ParseOffloadRecord(rec));
        return FakeReply{protocol::BuildVPNBatchAck(b->first + uint32_t(b->packets.size()), 0, "")};
      }
      if (r.payload[0] == protocol::kCmdPullBatch && !served) {
        served = true;
        protocol::BatchBuilder d = protocol::BatchBuilder::dataBatch(0);
        d.addWithOffload(down, downPacket);
        d.addWithOffload({}, downPlain);
        return FakeReply{d.take()};
      }
      return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 50ms};
    });
    TunSocketPair tun;
    auto ex = io.get_executor();
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.client, "tun", offloadHeader),
                             sessionOptions(server.addr()));
    ASSERT_TRUE(made.ok());
    vpnClient& c = **made;
    BulkPumps& pumps = c.usePumps(
        std::make_unique<BulkPumps>(c, 0, BulkGrant{.bits = protocol::kCapOffload}));
    auto errors = std::make_shared<ErrorQueue>(ex);
    // The largest super-packet an IPv6 TCP flow makes: more than a record holds.
    const auto made4 = super(54, 1213);
    const OffloadHeader up = made4.first;
    const std::vector<uint8_t> upPacket = made4.second;
    const auto upPlain = tcpPacket({.version = 4, .seq = 5}, counting(60));
    if (offloadHeader) {
      sendRaw(tun.peer, withHeader(up, upPacket));
      sendRaw(tun.peer, withHeader({}, upPlain));
    } else {
      sendRaw(tun.peer, upPlain);
    }
    std::vector<std::vector<uint8_t>> written;
    runTest(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, pumps.uploadLoop(errors), asio::detached);
      asio::co_spawn(io, pumps.downloadLoop(errors), asio::detached);
      const size_t want = offloadHeader ? 3 : 1;
      EXPECT_TRUE(co_await waitUntil([&] { return uploaded.size() >= want; }));
      EXPECT_TRUE(co_await waitUntil([&] {
        for (auto& d : drain(tun.peer)) written.push_back(std::move(d));
        return written.size() >= (offloadHeader ? 2u : 31u);
      }));
      EXPECT_FALSE(errors->tryTake().has_value());
      co_await c.close();
    });
    if (offloadHeader) {
      ASSERT_EQ(uploaded.size(), 3u) << "the large one in two records, then the packet";
      std::vector<std::vector<uint8_t>> viaRecords;
      for (int i : {0, 1}) {
        EXPECT_EQ(uploaded[i].header.gso, GsoType::TcpV6);
        EXPECT_LE(uploaded[i].packet.size(), protocol::kMaxOffloadRecordPacket);
        for (auto& seg : cut(uploaded[i].header, {uploaded[i].packet.begin(), uploaded[i].packet.end()})) {
          viaRecords.push_back(std::move(seg));
        }
      }
      EXPECT_EQ(viaRecords, cut(up, upPacket));
      EXPECT_TRUE(uploaded[2].header.plain());
      EXPECT_EQ(c.upPackets.load(), 55u) << "54 segments and a packet";
      ASSERT_EQ(written.size(), 2u);
      EXPECT_EQ(written[0], withHeader(down, downPacket)) << "the download's super-packet whole";
      EXPECT_EQ(written[1], withHeader({}, downPlain));
    } else {
      ASSERT_EQ(uploaded.size(), 1u);
      EXPECT_TRUE(uploaded[0].header.plain());
      std::vector<std::vector<uint8_t>> want = cut(down, downPacket);
      want.push_back(downPlain);
      EXPECT_EQ(written, want) << "a plain descriptor gets the segments";
    }
    EXPECT_EQ(c.downPackets.load(), 31u);
  }
}

// The client asks for the capability with --bulk (unless --bulk-offload=false), of a server
// of version 2 or later; what the server grants decides the records: a server that does not
// grant it (an older one, or one with it off) gets plain records, byte for byte as before.
TEST(TunOffload, TheCapabilityIsAskedWithBulkAndTheGrantDecidesTheRecords) {
  struct Flags {
    std::vector<std::string> args;
    bool wish;
    uint32_t otherBits = 0;
  };
  const Flags flags[] = {
      {{"--bulk"}, true},
      {{"--bulk", "--bulk-offload=false"}, false},
      {{}, false},
      // The lane pumps carry plain packets: lanes are asked for alone.
      {{"--bulk", "--bulk-lanes=2"}, false, protocol::kCapLanes},
  };
  for (const Flags& f : flags) {
    std::vector<std::string> args = {"--server-host", "h", "--token", "t", "--tun-fd", "3"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    ClientStart st = readClientCommandLine(args, "v");
    ASSERT_TRUE(st.options.has_value()) << st.err;
    EXPECT_EQ(wishesFor(st.options->session).bits,
              (f.wish ? protocol::kCapOffload : 0u) | f.otherBits)
        << (f.args.empty() ? "base" : f.args.back());
  }
  for (uint32_t granted : {protocol::kCapOffload, 0u}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    asio::io_context io;
    std::vector<Bytes> records;
    FakeServer server(io, [&](const FakeRequest& r) {
      switch (r.payload[0]) {
        case protocol::kCmdOpen:
          return FakeReply{protocol::BuildVPNOpenedBulk(1200, 2097152, protocol::kBulkVersionCaps)};
        case protocol::kCmdCaps:
          return FakeReply{protocol::BuildVPNCapsGranted(granted, {}).value()};
        case protocol::kCmdPushBatch: {
          Result<protocol::VPNPushBatch> b = protocol::ParseVPNPushBatch(r.payload, granted != 0);
          for (auto rec : b->packets) records.emplace_back(rec.begin(), rec.end());
          return FakeReply{protocol::BuildVPNBatchAck(b->first + uint32_t(b->packets.size()), 0, "")};
        }
        default:
          return FakeReply{protocol::BuildVPNEmpty(), std::nullopt, 50ms};
      }
    });
    TunSocketPair tun;
    vpnClientOptions o = sessionOptions(server.addr());
    o.bulk = true;
    o.bulkOffload = true;
    auto ex = io.get_executor();
    auto made = newVPNClient(ex, std::make_unique<TunFile>(ex, tun.client, "tun", true), o);
    ASSERT_TRUE(made.ok());
    vpnClient& c = **made;
    const auto madeSuper = super(4, 1000);
    const auto errors = std::make_shared<ErrorQueue>(ex);
    runTest(io, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await c.open(*offerFor(o)));
      auto* pumps = dynamic_cast<BulkPumps*>(c.pumps());
      EXPECT_NE(pumps, nullptr);
      if (pumps == nullptr) co_return;
      sendRaw(tun.peer, withHeader(madeSuper.first, madeSuper.second));
      asio::co_spawn(io, pumps->uploadLoop(errors), asio::detached);
      EXPECT_TRUE(co_await waitUntil([&] { return records.size() >= (granted ? 1u : 4u); }));
      co_await c.close();
    });
    if (granted) {
      ASSERT_EQ(records.size(), 1u) << "one record for the four segments";
      Result<protocol::OffloadRecord> rec = protocol::ParseOffloadRecord(records[0]);
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ(rec->header, madeSuper.first);
    } else {
      EXPECT_EQ(records, cut(madeSuper.first, madeSuper.second)) << "the packets, plain";
    }
  }
}

}  // namespace
}  // namespace vx::client
