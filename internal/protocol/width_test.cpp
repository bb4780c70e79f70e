// The wire's 32-bit fields at the values where a 32-bit build (armhf: 32-bit size_t and
// long) goes wrong first: lengths with the top bit set, which turn negative in a signed
// 32-bit reading and slip past a "> limit" check; sums of a length and a header, which wrap
// in a 32-bit size_t; 64-bit counts put into 16-bit fields, which must be pinned rather
// than cut to their low bits; sequence numbers around the wrap after 0xFFFFFFFF.
// The same rows run natively and in the cross stages.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/protocol/bulk.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::protocol {
namespace {

constexpr int64_t k2p32 = int64_t{1} << 32;

template <size_t N>
void putLength(uint8_t (&h)[N], size_t at, uint32_t n) {
  putU32(h + at, n);
}

TEST(Width, FrameLengthFieldsAcrossTheTopBit) {
  struct Case {
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {0, true},           {0x1FFFFF, true},     {0x200000, true},     {0x200001, false},
      {0x7FFFFFFF, false}, {0x80000000, false},  {0x80000001, false},  {0xFFFFFFF2, false},
      {0xFFFFFFF6, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t req[kRequestHeaderSize] = {0x55, 0x50};
    putLength(req, 10, c.length);
    const Result<RequestHeader> r = DecodeRequestHeader(req);
    uint8_t resp[kResponseHeaderSize] = {0x4F, 0x4B};
    putLength(resp, 6, c.length);
    const Result<ResponseHeader> s = DecodeResponseHeader(resp);
    ASSERT_EQ(r.ok(), c.ok);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->length, c.length);
      EXPECT_EQ(s->length, c.length);
      // What a reader allocates: header and payload added in size_t, whatever its width.
      EXPECT_EQ(kRequestHeaderSize + size_t{r->length}, 14 + uint64_t{c.length});
    } else {
      EXPECT_EQ(r.error().message(), "handshake payload too large");
      EXPECT_EQ(s.error().message(), "handshake response too large");
    }
  }
}

TEST(Width, TheLargestFrameEncodesWholeAndOneByteMoreIsRefused) {
  const Bytes payload(kMaxFramePayload, 0xA5);
  const Result<Bytes> req = EncodeRequestFrame(0xFFFFFFFF, payload);
  ASSERT_TRUE(req.ok());
  ASSERT_EQ(req->size(), kRequestHeaderSize + kMaxFramePayload);
  uint8_t h[kRequestHeaderSize];
  std::copy(req->begin(), req->begin() + kRequestHeaderSize, h);
  const Result<RequestHeader> back = DecodeRequestHeader(h);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->length, kMaxFramePayload);
  EXPECT_EQ(back->requestID, 0xFFFFFFFFu);
  EXPECT_EQ(req->back(), 0xA5 ^ kScrambleByte);

  const Bytes over(kMaxFramePayload + 1, 0);
  EXPECT_EQ(EncodeRequestFrame(1, over).error().message(), "request frame payload too large");
  EXPECT_EQ(EncodeResponseFrame(1, over).error().message(), "response frame payload too large");
}

TEST(Width, SixtyFourBitCountsArePinnedInSixteenBitFields) {
  // The low 16 bits of 2^32 + 5 are 5: a plausible, wrong number.
  const struct {
    int64_t in;
    uint16_t want;
  } cases[] = {
      {-1, 0},          {0, 0},
      {65535, 65535},   {65536, 65535},
      {k2p32 + 5, 65535}, {std::numeric_limits<int64_t>::max(), 65535},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<VPNAck> ack = ParseVPNAck(BuildVPNAck(0xFFFFFFFF, c.in));
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->seq, 0xFFFFFFFFu);
    EXPECT_EQ(ack->accepted, c.want);
    // DATA: 0x42, seq (4), offset (2), total (2), piece.
    const Bytes data = BuildVPNData(0xFFFFFFFF, c.in, c.in, Bytes(1, 7));
    ASSERT_EQ(data.size(), 10u);
    EXPECT_EQ(getU16(data.data() + 5), c.want);
    EXPECT_EQ(getU16(data.data() + 7), c.want);
    const Result<VPNBatchAck> batch = ParseVPNBatchAck(BuildVPNBatchAck(7, c.in, "no"));
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->refused, c.want);
  }
  // The chunk limit is pinned to 1 .. 65535, so 2^32 + 1 does not become 1.
  EXPECT_EQ(*ParseVPNOpened(BuildVPNOpened(k2p32 + 1)), 65535);
  EXPECT_EQ(*ParseVPNOpened(BuildVPNOpened(-k2p32)), 1);
}

TEST(Width, SequenceNumbersAndBudgetsKeepAllThirtyTwoBits) {
  const VPNSessionID sid{1, 2, 3, 4};
  for (uint32_t seq : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seq);
    const Bytes frag(3, 9);
    const Result<Bytes> push = BuildVPNPush(sid, seq, 0, 3, frag);
    ASSERT_TRUE(push.ok());
    const Result<VPNPush> p = ParseVPNPush(*push);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->seq, seq);
    const Result<Bytes> pull = BuildVPNPull(sid, kNoAck, seq, 0, 65535);
    ASSERT_TRUE(pull.ok());
    const Result<VPNPull> q = ParseVPNPull(*pull);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->ack, kNoAck);
    EXPECT_EQ(q->seq, seq);
    // A batch PULL's byte budget is a full 32-bit field: 4 GiB - 1 is a budget, not -1.
    const Result<Bytes> batch = BuildVPNPullBatch(sid, seq - 1, seq, 0xFFFFFFFF);
    ASSERT_TRUE(batch.ok());
    const Result<VPNPullBatch> b = ParseVPNPullBatch(*batch);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->ack, seq - 1);
    EXPECT_EQ(b->from, seq);
    EXPECT_EQ(b->budget, 0xFFFFFFFFu);
  }
}

TEST(Width, SequenceOrderAcrossTheWrap) {
  const struct {
    uint32_t a, b;
    bool before;
  } cases[] = {
      {0xFFFFFFFF, 0, true},          {0, 0xFFFFFFFF, false},
      {0xFFFFFFF0, 5, true},          {5, 0xFFFFFFF0, false},
      {0x7FFFFFFF, 0x80000000, true}, {0x80000000, 0x7FFFFFFF, false},
      {0x80000001, 0, true},          {0, 0x80000001, false},  // 2^31 - 1 apart, wrapped
      {42, 42, false},                {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqBefore(c.a, c.b), c.before) << std::hex << c.a << " before " << c.b;
  }
}

TEST(Width, BatchRecordsFillTheFrameToItsLastByte) {
  // Packets of 65535 bytes until the next would pass the frame limit: the sum of sizes is
  // compared in size_t, and the last packet that fits must still be taken.
  BatchBuilder b = BatchBuilder::dataBatch(0xFFFFFFFF);
  const Bytes packet(65535, 1);
  while (b.fits(packet.size(), kMaxFramePayload)) ASSERT_TRUE(b.add(packet));
  EXPECT_EQ(b.count(), (kMaxFramePayload - kBatchDataHeader) / (2 + packet.size()));
  EXPECT_LE(b.size(), kMaxFramePayload);
  EXPECT_GT(b.size() + 2 + packet.size(), kMaxFramePayload);
  const size_t count = b.count();
  const Bytes msg = b.take();
  const Result<VPNBatchData> back = ParseVPNBatchData(msg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, 0xFFFFFFFFu);
  EXPECT_EQ(back->packets.size(), count);
  // A size near SIZE_MAX never "fits" by wrapping the sum around.
  EXPECT_FALSE(BatchBuilder::dataBatch(0).fits(std::numeric_limits<size_t>::max() - 4,
                                               kMaxFramePayload));
}

}  // namespace
}  // namespace vx::protocol
