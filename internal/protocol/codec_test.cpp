/*
 * Pins the wire format byte by byte: scrambling, header decoding, whole-frame encoding and the
 * big-endian helpers. requestHeader and responseHeader build headers independently of the
 * encoders, so they serve both as decoder input and as the expected encoder output. They rely on
 * putU32 themselves, which is why the BigEndian test checks the byte order against literal values.
 */
#include "internal/protocol/codec.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

// Since 37 is odd, 256 consecutive bytes are all different (11, 48, 85, ...), so a shifted or
// swapped byte shows up in a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 37 + 11);
  return v;
}

// Every length around the 8- and 64-byte steps, at every start alignment; the bytes
// around the range must stay untouched.
TEST(XorInPlace, EveryLengthAndAlignmentMatchesBytewiseAndRestores) {
  const std::vector<size_t> lengths = {0, 1, 2, 7, 8, 9, 15, 16, 63, 64, 65, 71, 72, 127,
                                       128, 129, 191, 200, 1000, 4097};
  // The range starts at 16 + align and ends at 16 + 15 + 4097 = 4128 at the latest, so at least 16
  // guard bytes lie before it and 65 after it. The alignas makes align decide the true address
  // alignment.
  alignas(64) static uint8_t buf[4097 + 64 + 32];
  for (size_t len : lengths) {
    // Sixteen offsets cover each position within an 8-byte word twice.
    for (size_t align = 0; align < 16; ++align) {
      SCOPED_TRACE("len=" + std::to_string(len) + " align=" + std::to_string(align));
      const std::vector<uint8_t> orig = pattern(sizeof buf);
      std::memcpy(buf, orig.data(), sizeof buf);
      uint8_t* start = buf + 16 + align;
      XorInPlace(start, len);
      // Scans the whole buffer, guards included, so a write past either end fails here.
      for (size_t i = 0; i < sizeof buf; ++i) {
        const bool inside = i >= 16 + align && i < 16 + align + len;
        const uint8_t want = inside ? uint8_t(orig[i] ^ kScrambleByte) : orig[i];
        ASSERT_EQ(buf[i], want) << "byte " << i;
      }
      // XOR with the same byte twice gives the original back; this second pass also covers the
      // span overload.
      XorInPlace(std::span<uint8_t>(start, len));
      ASSERT_EQ(0, std::memcmp(buf, orig.data(), sizeof buf));
    }
  }
}

TEST(XorInPlace, EmptyRangeIsNoOp) {
  // A null pointer is allowed when the length is zero.
  XorInPlace(nullptr, 0);
  uint8_t b = 0x12;
  XorInPlace(&b, 0);
  EXPECT_EQ(b, 0x12);
}

// Takes any magic and length without checks, so the tests can build headers that the encoders
// would never produce.
std::vector<uint8_t> requestHeader(uint8_t m0, uint8_t m1, uint32_t id, uint32_t reserved,
                                   uint32_t len) {
  std::vector<uint8_t> h(kRequestHeaderSize);
  h[0] = m0;
  h[1] = m1;
  putU32(&h[2], id);
  putU32(&h[6], reserved);
  putU32(&h[10], len);
  return h;
}

std::vector<uint8_t> responseHeader(uint8_t m0, uint8_t m1, uint32_t id, uint32_t len) {
  std::vector<uint8_t> h(kResponseHeaderSize);
  h[0] = m0;
  h[1] = m1;
  putU32(&h[2], id);
  putU32(&h[6], len);
  return h;
}

// The cases sit on both sides of the length limit and break each magic byte separately. The header
// with wrong magic and an oversized length must report the magic, which fixes the order of the
// checks.
TEST(DecodeRequestHeader, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"limit exactly", requestHeader('U', 'P', 1, 0, kMaxFramePayload), nullptr},
      {"empty payload", requestHeader('U', 'P', 0, 0, 0), nullptr},
      {"reserved set", requestHeader('U', 'P', 0xFFFFFFFF, 0xDEADBEEF, 5), nullptr},
      {"one over limit", requestHeader('U', 'P', 1, 0, kMaxFramePayload + 1),
       "handshake payload too large"},
      {"length all ones", requestHeader('U', 'P', 1, 0, 0xFFFFFFFF), "handshake payload too large"},
      {"bad first magic byte", requestHeader('V', 'P', 1, 0, 0), "bad request magic"},
      {"bad second magic byte", requestHeader('U', 'Q', 1, 0, 0), "bad request magic"},
      {"response magic", requestHeader('O', 'K', 1, 0, 0), "bad request magic"},
      {"magic checked before length", requestHeader('X', 'X', 1, 0, 0xFFFFFFFF),
       "bad request magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h[kRequestHeaderSize];
    // The decoder takes a reference to an array of exactly the header size, so the vector's bytes
    // are copied into one.
    std::memcpy(h, c.header.data(), sizeof h);
    Result<RequestHeader> r = DecodeRequestHeader(h);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->requestID, getU32(&c.header[2]));
      // Nonzero reserved bits must come through unchanged rather than cause an error.
      EXPECT_EQ(r->reserved, getU32(&c.header[6]));
      EXPECT_EQ(r->length, getU32(&c.header[10]));
    }
  }
}

// Unlike the request side, the error text carries the two received bytes in quotes. The cases fix
// how they are escaped: a line feed becomes \n, a zero byte \x00 and 0xFF \xff, while a printable
// K stays as it is.
TEST(DecodeResponseHeader, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* err;
  };
  const Case cases[] = {
      {"limit exactly", responseHeader('O', 'K', 0xFFFFFFFF, kMaxFramePayload), nullptr},
      {"empty payload", responseHeader('O', 'K', 0, 0), nullptr},
      {"one over limit", responseHeader('O', 'K', 1, kMaxFramePayload + 1),
       "handshake response too large"},
      {"request magic", responseHeader('U', 'P', 1, 0), "bad response magic: \"UP\""},
      {"quote and backslash", responseHeader('"', '\\', 1, 0), "bad response magic: \"\\\"\\\\\""},
      {"control bytes", responseHeader('\n', 0x00, 1, 0), "bad response magic: \"\\n\\x00\""},
      {"non-UTF-8 bytes", responseHeader(0xFF, 0x4B, 1, 0), "bad response magic: \"\\xffK\""},
      {"magic checked before length", responseHeader('O', 'O', 1, 0xFFFFFFFF),
       "bad response magic: \"OO\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h[kResponseHeaderSize];
    std::memcpy(h, c.header.data(), sizeof h);
    Result<ResponseHeader> r = DecodeResponseHeader(h);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->requestID, getU32(&c.header[2]));
      EXPECT_EQ(r->length, getU32(&c.header[6]));
    }
  }
}

// The encoders write the exact header, scramble only the payload copy and leave the
// caller's bytes alone.
TEST(EncodeFrame, LayoutScramblingAndLimit) {
  struct Case {
    bool request;
    uint32_t id;
    size_t n;
  };
  // IDs such as 0x01020304 have four different bytes, so a wrong byte order cannot pass. The
  // length 300 is 0x012C and needs two bytes, and the last size in each group is the largest
  // allowed.
  const Case cases[] = {{true, 0, 0},          {true, 0xFFFFFFFF, 1},
                        {true, 0x01020304, 300}, {true, 7, kMaxFramePayload},
                        {false, 0, 0},         {false, 0xFFFFFFFF, 1},
                        {false, 0x0A0B0C0D, 300}, {false, 7, kMaxFramePayload}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request ? "request" : "response") + " id=" +
                 std::to_string(c.id) + " n=" + std::to_string(c.n));
    const std::vector<uint8_t> payload = pattern(c.n);
    // A separate copy, compared after encoding, shows whether the scrambling reached the caller's
    // payload.
    const std::vector<uint8_t> before = payload;
    Result<std::vector<uint8_t>> f =
        c.request ? EncodeRequestFrame(c.id, payload) : EncodeResponseFrame(c.id, payload);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(payload, before);
    const std::vector<uint8_t> want =
        c.request ? requestHeader('U', 'P', c.id, 0, uint32_t(c.n))
                  : responseHeader('O', 'K', c.id, uint32_t(c.n));
    // Must be an ASSERT: the header comparison and the loop below index the frame on the strength
    // of this size.
    ASSERT_EQ(f->size(), want.size() + c.n);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), f->begin()));
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ((*f)[want.size() + i], uint8_t(payload[i] ^ kScrambleByte)) << "byte " << i;
    }
  }

  // One byte over the limit, so together with the largest case above this pins the limit as
  // inclusive.
  const std::vector<uint8_t> tooBig(kMaxFramePayload + 1);
  Result<std::vector<uint8_t>> rq = EncodeRequestFrame(1, tooBig);
  ASSERT_FALSE(rq.ok());
  EXPECT_EQ(rq.error().message(), "request frame payload too large");
  Result<std::vector<uint8_t>> rs = EncodeResponseFrame(1, tooBig);
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().message(), "response frame payload too large");
}

TEST(BigEndian, RoundTripAndByteOrder) {
  uint8_t b[4];
  putU32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(getU32(b), 0x01020304u);
  // All bits set would expose sign extension or a lost top byte in the shifts.
  putU32(b, 0xFFFFFFFF);
  EXPECT_EQ(getU32(b), 0xFFFFFFFFu);
  // Overwrites only the first two bytes of b, high byte first.
  putU16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(b[1], 0xCD);
  EXPECT_EQ(getU16(b), 0xABCD);
}

}  // namespace
}  // namespace vx::protocol
