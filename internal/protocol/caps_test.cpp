#include "internal/protocol/caps.h"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "internal/protocol/bulk.h"

namespace vx::protocol {
namespace {

const VPNSessionID kSid = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                           0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes sidBytes() { return Bytes(kSid.begin(), kSid.end()); }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string errorOf(const Error& e) { return e.failed() ? e.message() : "(ok)"; }

TEST(CapParams, NumbersOfEveryWidthAndUnknownTypes) {
  CapParams p;
  p.addNumber(1, 8, 1);
  p.addNumber(2, 0x01020304, 4);
  p.addNumber(3, 0xFFFFFFFFFFFFFFFFull, 8);
  p.addNumber(1, 99, 1);  // a second of the same type: the first counts
  ASSERT_TRUE(p.add(9, Bytes{}));
  ASSERT_TRUE(p.add(10, Bytes(9, 1)));  // longer than any number
  EXPECT_FALSE(p.add(11, Bytes(256, 0)));
  EXPECT_EQ(p.number(1), 8u);
  EXPECT_EQ(p.number(2), 0x01020304u);
  EXPECT_EQ(p.number(3), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(p.number(4), std::nullopt);   // absent
  EXPECT_EQ(p.number(9), std::nullopt);   // empty value
  EXPECT_EQ(p.number(10), std::nullopt);  // 9 bytes
  ASSERT_NE(p.find(10), nullptr);
  EXPECT_EQ(p.find(10)->value.size(), 9u);
  EXPECT_EQ(p.all().size(), 6u);
  EXPECT_EQ(p.encodedSize(), 6 * 2 + 1 + 4 + 8 + 1 + 0 + 9u);
}

TEST(VPNCaps, RequestLayoutAndRoundTrip) {
  CapParams p;
  p.addNumber(kParamLanes, 4, 1);
  p.add(200, text("xyz"));  // a type this side does not know travels all the same
  Result<Bytes> b = BuildVPNCaps(kSid, 0x80000003u, p);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, cat({{0x36}, sidBytes(), u32(0x80000003u), {kParamLanes, 1, 4}, {200, 3},
                     text("xyz")}));
  Result<VPNCaps> r = ParseVPNCaps(*b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sid, kSid);
  EXPECT_EQ(r->bits, 0x80000003u);
  EXPECT_EQ(r->params, p);

  // No parameters at all is the shortest request.
  Result<Bytes> bare = BuildVPNCaps(kSid, 0, CapParams());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->size(), kCapsHeader);
  ASSERT_TRUE(ParseVPNCaps(*bare).ok());
}

TEST(VPNCaps, MalformedRequests) {
  const Bytes head = cat({{0x36}, sidBytes(), u32(1)});
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  };
  Bytes tooLong = head;
  tooLong.resize(kMaxCapsPayload + 1, 0);  // parameters of type 0 and length 0, one byte over
  const Case cases[] = {
      {"empty", {}, "bad VPN CAPS"},
      {"one short of the header", Bytes(head.begin(), head.end() - 1), "bad VPN CAPS"},
      {"another first byte", cat({{0x35}, sidBytes(), u32(1)}), "bad VPN CAPS"},
      {"over the limit", tooLong, "bad VPN CAPS"},
      {"a lone type byte", cat({head, {1}}), "bad VPN CAPS parameters"},
      {"a value past the end", cat({head, {1, 4, 0, 0, 0}}), "bad VPN CAPS parameters"},
      {"a good one, then a cut one", cat({head, {1, 1, 8}, {2, 2, 0}}),
       "bad VPN CAPS parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(ParseVPNCaps(c.in).error()), c.err);
  }
  // At the limit exactly it is built and parsed; one byte more is not built.
  CapParams big;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(big.add(uint8_t(i), Bytes(255, 0)));
  ASSERT_TRUE(big.add(3, Bytes(kMaxCapsPayload - kCapsHeader - 3 * 257 - 2, 0)));
  Result<Bytes> atLimit = BuildVPNCaps(kSid, 1, big);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  EXPECT_EQ(atLimit->size(), kMaxCapsPayload);
  EXPECT_TRUE(ParseVPNCaps(*atLimit).ok());
  ASSERT_TRUE(big.add(4, Bytes{}));
  EXPECT_EQ(errorOf(BuildVPNCaps(kSid, 1, big).error()), "invalid VPN CAPS");
}

TEST(VPNCapsGranted, ReplyLayoutsAndErrors) {
  CapParams p;
  p.addNumber(kParamWindowMax, 1u << 24, 4);
  Result<Bytes> b = BuildVPNCapsGranted(kCapLanes, p);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, cat({{0x47}, u32(kCapLanes), {kParamWindowMax, 4}, u32(1u << 24)}));
  Result<VPNCapsGranted> g = ParseVPNCapsGranted(*b);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->bits, kCapLanes);
  EXPECT_EQ(g->params.number(kParamWindowMax), 1u << 24);

  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  };
  const Case cases[] = {
      {"nothing granted", cat({{0x47}, u32(0)}), nullptr},
      {"short", {0x47, 0, 0, 0}, "bad VPN CAPS response"},
      {"another type", cat({{0x46}, u32(0)}), "bad VPN CAPS response"},
      {"cut parameter", cat({{0x47}, u32(1), {3, 4, 0}}), "bad VPN CAPS response"},
      {"error reply", cat({{0x7F}, text("unknown VPN session")}), "unknown VPN session"},
      {"the non-VPN error", BuildNonVPNError(),
       "this binary accepts VexlorTCP VPN packet commands only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNCapsGranted> r = ParseVPNCapsGranted(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      EXPECT_EQ(errorOf(r.error()), c.err);
    }
  }
}

TEST(VPNCaps, OpenedNamesTheVersion) {
  // A version 2 server's long OPENED: what a version 1 client reads as bulk all the same.
  const Bytes v2 = BuildVPNOpenedBulk(1280, 4096, kBulkVersionCaps);
  EXPECT_EQ(v2[3], kBulkVersionCaps);
  Result<VPNOpenedExt> o = ParseVPNOpenedExt(v2);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->bulk);
  EXPECT_EQ(o->version, kBulkVersionCaps);
  EXPECT_EQ(BuildVPNOpenedBulk(1280, 4096)[3], kBulkVersion);
}

}  // namespace
}  // namespace vx::protocol
