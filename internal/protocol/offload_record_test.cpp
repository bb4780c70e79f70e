#include "internal/protocol/offload_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/bulk.h"

namespace vx::protocol {
namespace {

using offload::GsoType;
using offload::OffloadHeader;

Bytes body(const OffloadHeader& h, const Bytes& packet) {
  Bytes b(OffloadPrefixSize(h));
  PutOffloadPrefix(h, b.data());
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

TEST(OffloadRecordTest, EveryKindRoundTrips) {
  const Bytes packet(100, 0x45);
  const std::vector<OffloadHeader> headers = {
      {},
      {.needsChecksum = true, .headerLength = 40, .checksumStart = 20, .checksumOffset = 6},
      {.needsChecksum = true, .gso = GsoType::TcpV4, .headerLength = 52, .segmentSize = 1228,
       .checksumStart = 20, .checksumOffset = 16},
      {.needsChecksum = true, .gso = GsoType::TcpV6, .ecn = true, .headerLength = 72,
       .segmentSize = 1208, .checksumStart = 40, .checksumOffset = 16},
      {.needsChecksum = true, .gso = GsoType::UdpL4, .headerLength = 48, .segmentSize = 1232,
       .checksumStart = 40, .checksumOffset = 6},
  };
  for (const OffloadHeader& h : headers) {
    const Bytes b = body(h, packet);
    EXPECT_EQ(b.size(), packet.size() + (h.plain() ? 1 : 9));
    Result<OffloadRecord> r = ParseOffloadRecord(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->header, h);
    EXPECT_EQ(Bytes(r->packet.begin(), r->packet.end()), packet);
  }
  // On the wire: big-endian fields behind the kind.
  const Bytes tcp6 = body(headers[3], {1});
  EXPECT_EQ(tcp6, (Bytes{0x83, 0x04, 0xB8, 0x00, 72, 0x00, 40, 0x00, 16, 1}));
}

TEST(OffloadRecordTest, RefusesWhatNoSenderWrites) {
  const std::vector<Bytes> bad = {
      {},                           // nothing
      {0},                          // a plain kind without a packet
      {2, 0, 1, 0, 52, 0, 20, 0},   // a prefix cut short
      {2, 0, 1, 0, 52, 0, 20, 0, 16},  // a full prefix without a packet
      {5, 0, 1, 0, 52, 0, 20, 0, 16, 0x45},  // an unknown kind
      {0x42, 0, 1, 0, 52, 0, 20, 0, 16, 0x45},  // a bit that means nothing
  };
  for (const Bytes& b : bad) {
    Result<OffloadRecord> r = ParseOffloadRecord(b);
    ASSERT_FALSE(r.ok()) << b.size();
    EXPECT_EQ(r.error().message(), "bad VPN offload record");
  }
}

TEST(OffloadRecordTest, ABatchCarriesTheRecordsWhole) {
  const OffloadHeader tcp{.needsChecksum = true, .gso = GsoType::TcpV4, .headerLength = 52,
                          .segmentSize = 1000, .checksumStart = 20, .checksumOffset = 16};
  BatchBuilder b = BatchBuilder::dataBatch(7);
  ASSERT_TRUE(b.addWithOffload(tcp, Bytes(3000, 1)));
  ASSERT_TRUE(b.addWithOffload({}, Bytes(60, 2)));
  EXPECT_FALSE(b.addWithOffload(tcp, Bytes(65536, 3))) << "past the length's 16 bits";
  EXPECT_TRUE(b.addWithOffload({}, Bytes(65535, 3))) << "the largest IP packet, its prefix beside";
  const Bytes payload = b.take();  // the parse's views point into it
  EXPECT_FALSE(ParseVPNBatchData(payload).ok()) << "the prefixes are not counted by the lengths";
  Result<VPNBatchData> d = ParseVPNBatchData(payload, /*offloadRecords=*/true);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->packets.size(), 3u);
  Result<OffloadRecord> first = ParseOffloadRecord(d->packets[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->header, tcp);
  EXPECT_EQ(first->packet.size(), 3000u);
  EXPECT_TRUE(ParseOffloadRecord(d->packets[1])->header.plain());
  EXPECT_EQ(ParseOffloadRecord(d->packets[2])->packet.size(), 65535u);
  // A queued entry (its prefix and packet kept together) goes out the same way.
  BatchBuilder again = BatchBuilder::dataBatch(7);
  for (ByteView body : d->packets) ASSERT_TRUE(again.addOffloadBody(body));
  EXPECT_EQ(again.take(), payload);
}

}  // namespace
}  // namespace vx::protocol
