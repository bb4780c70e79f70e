#include "internal/protocol/bulk.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

const VPNSessionID kSid = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                           0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes sidBytes() { return Bytes(kSid.begin(), kSid.end()); }
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes dropLast(Bytes b) {
  b.pop_back();
  return b;
}
Bytes rec(const Bytes& p) { return cat({u16(uint16_t(p.size())), p}); }

std::string errorOf(const Error& e) { return e.failed() ? e.message() : "(ok)"; }

TEST(BulkFrame, MagicGoesIntoTheReservedWordOnly) {
  const Bytes payload = {0x30, 1, 2};
  uint8_t out[kRequestHeaderSize + 3];
  EncodeRequestFrameInto(out, 7, payload, kBulkMagic);
  EXPECT_EQ(Bytes(out + 6, out + 10), text("VXB1"));
  EncodeRequestFrameInto(out, 7, payload);
  EXPECT_EQ(Bytes(out + 6, out + 10), Bytes(4, 0));  // the base frame, byte for byte
}

TEST(ParseVPNOpenedExt, BaseAndLongForms) {
  struct Case {
    const char* name;
    Bytes in;
    const char* err;  // nullptr: parsed
    bool bulk;
    int64_t chunk;
    uint32_t maxBatch;
  };
  const Case cases[] = {
      {"base 3 bytes: no bulk", {0x40, 0x05, 0x00}, nullptr, false, 1280, 0},
      {"long form", cat({{0x40}, u16(65535), {1}, u32(2097152)}), nullptr, true, 65535, 2097152},
      {"later version is still bulk", cat({{0x40}, u16(1000), {7}, u32(5)}), nullptr, true, 1000, 5},
      {"version 0", cat({{0x40}, u16(1000), {0}, u32(5)}), "bad VPN OPENED response", false, 0, 0},
      {"7 bytes", {0x40, 0, 1, 1, 0, 0, 0}, "bad VPN OPENED response", false, 0, 0},
      {"9 bytes", cat({{0x40}, u16(1), {1}, u32(5), {0}}), "bad VPN OPENED response", false, 0, 0},
      {"wrong type", cat({{0x41}, u16(1), {1}, u32(5)}), "bad VPN OPENED response", false, 0, 0},
      {"error reply", cat({{0x7F}, text("authentication failed")}), "authentication failed",
       false, 0, 0},
      {"empty", {}, "empty VexlorTCP VPN response", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNOpenedExt> r = ParseVPNOpenedExt(c.in);
    if (c.err) {
      EXPECT_EQ(errorOf(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->bulk, c.bulk);
    EXPECT_EQ(r->chunkLimit, c.chunk);
    EXPECT_EQ(r->maxBatch, c.maxBatch);
  }
  // The base client's parser refuses the long form: only a client that asked may get it.
  EXPECT_FALSE(ParseVPNOpened(BuildVPNOpenedBulk(1280, 100)).ok());
  EXPECT_EQ(BuildVPNOpenedBulk(0, 9), cat({{0x40}, u16(1), {kBulkVersion}, u32(9)}));
}

TEST(ParseVPNPushBatch, Layouts) {
  const Bytes a = {0x45, 1, 2}, b(1500, 0xCC);
  const Bytes head = cat({{0x34}, sidBytes(), u32(0xFFFFFFFE)});
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
    size_t count;
  };
  const Case cases[] = {
      {"two packets", cat({head, u16(2), rec(a), rec(b)}), nullptr, 2},
      {"one one-byte packet", cat({head, u16(1), rec({9})}), nullptr, 1},
      {"no record at all", cat({head, u16(0)}), "bad VPN batch PUSH", 0},
      {"count 0 with a record", cat({head, u16(0), rec(a)}), "bad VPN batch PUSH packets", 0},
      {"count above records", cat({head, u16(3), rec(a), rec(b)}), "bad VPN batch PUSH packets", 0},
      {"count below records", cat({head, u16(1), rec(a), rec(b)}), "bad VPN batch PUSH packets", 0},
      {"record cut short", dropLast(cat({head, u16(1), rec(b)})), "bad VPN batch PUSH packets", 0},
      {"zero-length record", cat({head, u16(2), rec(a), u16(0), {1}}), "bad VPN batch PUSH packets",
       0},
      {"wrong command", cat({{0x31}, sidBytes(), u32(0), u16(1), rec(a)}), "bad VPN batch PUSH", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNPushBatch> r = ParseVPNPushBatch(c.in);
    if (c.err) {
      EXPECT_EQ(errorOf(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->sid, kSid);
    EXPECT_EQ(r->first, 0xFFFFFFFEu);
    ASSERT_EQ(r->packets.size(), c.count);
    EXPECT_EQ(r->packets.back().data() + r->packets.back().size(), c.in.data() + c.in.size());
    Result<Bytes> again = BuildVPNPushBatch(r->sid, r->first, r->packets);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.in);
  }
}

TEST(BuildVPNBatch, RefusesWhatCannotBeSent) {
  const Bytes ok = {1}, big(65536, 1);
  const ByteView none[] = {ByteView()};
  const ByteView tooBig[] = {ByteView(ok), ByteView(big)};
  EXPECT_EQ(errorOf(BuildVPNPushBatch(kSid, 0, {}).error()), "invalid VPN batch");
  EXPECT_EQ(errorOf(BuildVPNPushBatch(kSid, 0, none).error()), "invalid VPN batch");
  EXPECT_EQ(errorOf(BuildVPNBatchData(0, tooBig).error()), "invalid VPN batch");
  const Bytes max(65535, 2);
  const ByteView largest[] = {ByteView(max)};
  Result<Bytes> r = BuildVPNBatchData(3, largest);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kBatchDataHeader + 2 + 65535);

  BatchBuilder bb = BatchBuilder::pushBatch(kSid, 0);
  EXPECT_TRUE(bb.fits(100, kPushBatchHeader + 102));
  EXPECT_FALSE(bb.fits(101, kPushBatchHeader + 102));
}

TEST(ParsePullBatch, LayoutAndBudget) {
  const Bytes good = cat({{0x35}, sidBytes(), u32(kNoAck), u32(0), u32(1)});
  Result<VPNPullBatch> r = ParseVPNPullBatch(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ack, kNoAck);
  EXPECT_EQ(r->budget, 1u);
  EXPECT_EQ(*BuildVPNPullBatch(kSid, kNoAck, 0, 1), good);
  EXPECT_EQ(errorOf(ParseVPNPullBatch(cat({{0x35}, sidBytes(), u32(1), u32(2), u32(0)})).error()),
            "bad VPN batch PULL budget");
  EXPECT_EQ(errorOf(ParseVPNPullBatch(dropLast(Bytes(good))).error()), "bad VPN batch PULL");
  EXPECT_EQ(errorOf(ParseVPNPullBatch(cat({good, {0}})).error()), "bad VPN batch PULL");
  EXPECT_EQ(errorOf(ParseVPNPull(good).error()), "bad VPN PULL");  // no base parser takes it
  EXPECT_EQ(errorOf(BuildVPNPullBatch(kSid, 0, 1, 0).error()), "invalid VPN batch PULL");
}

TEST(ParseVPNBatchAck, Table) {
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
    uint32_t next;
    int64_t refused;
    std::string refusal;
  };
  const std::string longText(kMaxErrorText + 1, 'x');
  const Case cases[] = {
      {"all accepted", cat({{0x45}, u32(17), u16(0)}), nullptr, 17, 0, ""},
      {"two refused", cat({{0x45}, u32(0), u16(2), text("private destination")}), nullptr, 0, 2,
       "private destination"},
      {"refused without text", cat({{0x45}, u32(3), u16(1)}), nullptr, 3, 1, ""},
      {"text but nothing refused", cat({{0x45}, u32(3), u16(0), text("x")}), "bad VPN batch ACK",
       0, 0, ""},
      {"text too long", cat({{0x45}, u32(3), u16(1), text(longText)}), "bad VPN batch ACK", 0, 0,
       ""},
      {"6 bytes", {0x45, 0, 0, 0, 0, 0}, "bad VPN batch ACK", 0, 0, ""},
      {"a base ACK", {0x41, 0, 0, 0, 0, 0, 1}, "bad VPN batch ACK", 0, 0, ""},
      {"error reply", cat({{0x7F}, text("unknown VPN session")}), "unknown VPN session", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNBatchAck> r = ParseVPNBatchAck(c.in);
    if (c.err) {
      EXPECT_EQ(errorOf(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->next, c.next);
    EXPECT_EQ(r->refused, c.refused);
    EXPECT_EQ(r->refusal, c.refusal);
    EXPECT_EQ(BuildVPNBatchAck(r->next, r->refused, r->refusal), c.in);
  }
  // The builder keeps what the parser takes: the text cut, and none when nothing was refused.
  EXPECT_EQ(BuildVPNBatchAck(1, 0, "ignored").size(), kBatchAckHeader);
  EXPECT_EQ(BuildVPNBatchAck(1, 1, longText).size(), kBatchAckHeader + kMaxErrorText);
  EXPECT_EQ(BuildVPNBatchAck(1, 70000, "x"), cat({{0x45}, u32(1), u16(65535), text("x")}));
}

TEST(ParseVPNBatchData, Table) {
  const Bytes a(1280, 0xAB), b = {0x60, 0, 0};
  const Bytes head = cat({{0x46}, u32(0xFFFFFFFF)});
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
    size_t count;
    bool empty;
  };
  const Case cases[] = {
      {"two packets", cat({head, u16(2), rec(a), rec(b)}), nullptr, 2, false},
      {"EMPTY", {0x43}, nullptr, 0, true},
      {"EMPTY with a byte more", {0x43, 0}, "bad VPN batch DATA response type/length", 0, false},
      {"header only", cat({head, u16(0)}), "bad VPN batch DATA response type/length", 0, false},
      {"count 0", cat({head, u16(0), rec(b)}), "bad VPN batch DATA packets", 0, false},
      {"trailing byte", cat({head, u16(1), rec(b), {0}}), "bad VPN batch DATA packets", 0, false},
      {"base DATA", cat({{0x42}, u32(0), u16(0), u16(3), b}), "bad VPN batch DATA response type/length",
       0, false},
      {"error reply", cat({{0x7F}, text("invalid pull")}), "invalid pull", 0, false},
      {"empty reply", {}, "empty VexlorTCP VPN response", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNBatchData> r = ParseVPNBatchData(c.in);
    if (c.err) {
      EXPECT_EQ(errorOf(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->empty, c.empty);
    ASSERT_EQ(r->packets.size(), c.count);
    if (c.empty) continue;
    EXPECT_EQ(r->first, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(r->packets[0].begin(), r->packets[0].end()), a);
    EXPECT_EQ(*BuildVPNBatchData(r->first, r->packets), c.in);
  }
}

TEST(SeqBefore, SerialOrderAcrossTheWrap) {
  EXPECT_TRUE(seqBefore(1, 2));
  EXPECT_FALSE(seqBefore(2, 2));
  EXPECT_FALSE(seqBefore(3, 2));
  EXPECT_TRUE(seqBefore(0xFFFFFFFF, 0));
  EXPECT_TRUE(seqBefore(0xFFFFFFF0, 5));
  EXPECT_FALSE(seqBefore(5, 0xFFFFFFF0));
}

}  // namespace
}  // namespace vx::protocol
