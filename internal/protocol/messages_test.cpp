/*
 * Checks the VPN wire messages from both ends: builders are compared with byte strings laid out by
 * hand, and parsers are fed such strings, built messages and deliberately broken ones. The small
 * byte helpers assemble the expected payloads, so a mistake shared by a builder and its parser
 * still shows against fixed bytes. Table tests run each row under its own trace name and compare
 * the exact error text. Parsed tokens, fragments and pieces are views into the payload, which must
 * therefore outlive them. The tests share constant data alone, so their order does not matter.
 */
#include "internal/protocol/messages.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/protocol/codec.h"

namespace vx::protocol {
namespace {

// Sixteen different, rising bytes, so an ID that is copied shifted, reversed or cut short cannot
// compare equal.
const VPNSessionID kSid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Joins the parts in order. A braced part such as {0, 2} becomes its own Bytes, which lets a test
// write a message field by field in wire order.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes sidBytes() { return Bytes(kSid.begin(), kSid.end()); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The parentheses matter: they ask for n copies of v, while braces would ask for a list of two
// elements.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
// Takes its argument by value, so the caller's message stays whole. The input must not be empty,
// because pop_back needs an element.
Bytes dropLast(Bytes b) {
  b.pop_back();
  return b;
}
// Swaps the command byte of a copy and leaves the rest valid, so a refusal can be put down to the
// command alone. The input must hold at least one byte.
Bytes withFirst(uint8_t first, Bytes b) {
  b[0] = first;
  return b;
}

// The text must be a valid address, because the parse result is dereferenced without a test.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// OPEN as raw bytes, with the token length field given separately so that it can lie.
Bytes openBytes(uint16_t tokenLenField, const Bytes& token, const Bytes& v4, const Bytes& v6,
                uint16_t mtu) {
  // The layout is command 1, session ID 16, token length 2, token, IPv4 4, IPv6 16 and MTU 2,
  // which makes 41 bytes plus the token. The 16-bit fields go high byte first: MTU 1400 is 0x0578
  // and is sent as 05 78.
  return cat({{kCmdOpen}, sidBytes(), {uint8_t(tokenLenField >> 8), uint8_t(tokenLenField)},
              token, v4, v6, {uint8_t(mtu >> 8), uint8_t(mtu)}});
}

const Bytes kV4 = {10, 123, 0, 2};
const Bytes kV6 = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 2};

// The tag uses bytes 0 to 3 and keeps leading zeros, so 0x0F gives "0f" and the tag is eight
// characters long. The 0xFF in byte 4 must leave it unchanged.
TEST(ShortSessionTag, LowerHexOfFirstFourBytes) {
  EXPECT_EQ(shortSessionTag(kSid), "a0a1a2a3");
  VPNSessionID z{};
  z[0] = 0x0F;
  z[4] = 0xFF;  // beyond the tag
  EXPECT_EQ(shortSessionTag(z), "0f000000");
}

TEST(BuildVPNOpen, ExactLayout) {
  Result<Bytes> b = BuildVPNOpen(kSid, "tok", ip("10.123.0.2"), ip("fd7a:5665:786c:6f72::2"), 1400);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, openBytes(3, text("tok"), kV4, kV6, 1400));
}

// Rows with two or three bad arguments fix the order of the checks: token length, then addresses,
// then MTU. Moving a check changes which text the caller sees.
TEST(BuildVPNOpen, ChecksInOrder) {
  const std::string maxTok(kMaxTokenLength, 't');
  const std::string longTok(kMaxTokenLength + 1, 't');
  const IPAddr v4 = ip("10.123.0.2"), v6 = ip("fd7a:5665:786c:6f72::2");
  struct Case {
    const char* name;
    std::string token;
    IPAddr a4, a6;
    int64_t mtu;
    const char* err;  // nullptr: built
    size_t size;
  };
  // Sizes follow from the 41 fixed bytes, so a 4096-byte token gives 4096 + 41 = 4137. The
  // accepted MTU range is 576 to 65535 at both edges. A mapped IPv6 address is refused as IPv4 but
  // accepted as IPv6, so the family of the address object decides, not the value it maps to.
  const Case cases[] = {
      {"empty token", "", v4, v6, 1400, nullptr, 41},
      {"4096-byte token", maxTok, v4, v6, 1400, nullptr, 4137},
      {"4097-byte token", longTok, v4, v6, 1400, "token too long", 0},
      {"token checked before addresses and MTU", longTok, IPAddr(), v4, 1, "token too long", 0},
      {"IPv4 absent", "", IPAddr(), v6, 1400, "invalid VPN client addresses", 0},
      {"IPv6 absent", "", v4, IPAddr(), 1400, "invalid VPN client addresses", 0},
      {"IPv6 in the IPv4 slot", "", v6, v6, 1400, "invalid VPN client addresses", 0},
      {"mapped IPv6 in the IPv4 slot", "", ip("::ffff:10.123.0.2"), v6, 1400,
       "invalid VPN client addresses", 0},
      {"IPv4 in the IPv6 slot", "", v4, v4, 1400, "invalid VPN client addresses", 0},
      {"addresses checked before MTU", "", v6, v4, 1, "invalid VPN client addresses", 0},
      {"unspecified IPv6 passes", "", v4, ip("::"), 1400, nullptr, 41},
      {"mapped IPv6 passes", "", v4, ip("::ffff:1.2.3.4"), 1400, nullptr, 41},
      {"MTU 575", "", v4, v6, 575, "invalid VPN MTU", 0},
      {"MTU 576", "", v4, v6, 576, nullptr, 41},
      {"MTU 9001 (server refuses, builder does not)", "", v4, v6, 9001, nullptr, 41},
      {"MTU 65535", "", v4, v6, 65535, nullptr, 41},
      {"MTU 65536", "", v4, v6, 65536, "invalid VPN MTU", 0},
      {"MTU negative", "", v4, v6, -1, "invalid VPN MTU", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> b = BuildVPNOpen(kSid, c.token, c.a4, c.a6, c.mtu);
    if (c.err) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->size(), c.size);
    // Parses the built message back while b is still in scope, since o->token points into it.
    Result<VPNOpen> o = ParseVPNOpen(*b);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->sid, kSid);
    EXPECT_EQ(o->token, c.token);
    EXPECT_EQ(o->ipv4, c.a4);
    EXPECT_EQ(o->ipv6, c.a6);
    EXPECT_EQ(o->mtu, c.mtu);
  }
}

// The wire field has room for the 16 address bytes and nothing else, so fe80::1%eth0 comes back as
// plain fe80::1 and the builder reports no error about the lost zone.
TEST(BuildVPNOpen, ZoneIsNotSent) {
  Result<Bytes> b = BuildVPNOpen(kSid, "", ip("10.123.0.2"), ip("fe80::1%eth0"), 1400);
  ASSERT_TRUE(b.ok()) << b.error().message();
  Result<VPNOpen> o = ParseVPNOpen(*b);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->ipv6, ip("fe80::1"));
}

TEST(ParseVPNOpen, Table) {
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 123, 0, 2};
  struct Case {
    const char* name;
    Bytes payload;
    const char* err;
  };
  // The shortest OPEN has 41 bytes, so 40 fails before the token length counts. From there the
  // length field must match the payload exactly: with "abcd" sent the payload is 45 bytes, and a
  // field of 5 or 3 would need 46 or 44. The wrong-command row is 41 bytes long with a token
  // length of 0, which leaves the command as its one defect. Zero addresses and MTU 0 are
  // accepted, so the parser does not apply the builder's range checks.
  const Case cases[] = {
      {"empty", {}, "bad VPN OPEN"},
      {"40 bytes", dropLast(openBytes(0, {}, kV4, kV6, 1400)), "bad VPN OPEN"},
      {"wrong command", cat({{kCmdPush}, Bytes(40, 0)}), "bad VPN OPEN"},
      {"42 bytes, token length 0", cat({openBytes(0, {}, kV4, kV6, 1400), {0}}),
       "bad VPN OPEN length"},
      {"token length says more than sent", openBytes(5, text("abcd"), kV4, kV6, 1400),
       "bad VPN OPEN length"},
      {"token length says less than sent", openBytes(3, text("abcd"), kV4, kV6, 1400),
       "bad VPN OPEN length"},
      {"token length 65535, short payload", openBytes(0xFFFF, {}, kV4, kV6, 1400),
       "bad VPN OPEN length"},
      {"empty token", openBytes(0, {}, kV4, kV6, 1400), nullptr},
      {"mapped IPv6 field", openBytes(0, {}, kV4, mapped, 1400), nullptr},
      {"all-zero addresses, MTU 0", openBytes(0, {}, Bytes(4, 0), Bytes(16, 0), 0), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNOpen> o = ParseVPNOpen(c.payload);
    if (c.err) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(), c.err);
    } else {
      ASSERT_TRUE(o.ok()) << o.error().message();
      EXPECT_TRUE(o->ipv4.is4());
      EXPECT_TRUE(o->ipv6.is6());  // whatever its 16 bytes hold
      // Counting from the end works for any token length: the IPv6 field starts 16 + 2 = 18 bytes
      // before the end and the IPv4 field 4 bytes earlier, at 22.
      EXPECT_EQ(0, std::memcmp(o->ipv6.bytes(), &c.payload[c.payload.size() - 18], 16));
      EXPECT_EQ(0, std::memcmp(o->ipv4.bytes(), &c.payload[c.payload.size() - 22], 4));
    }
  }
}

TEST(ParseVPNOpen, FieldsAndTokenBytesAsGiven) {
  // A NUL, a byte that is not valid UTF-8 and a quote show that the token is carried as raw bytes.
  // The expected view below needs its explicit length of 4, because a plain C string would end at
  // the first byte.
  const Bytes token = {0x00, 0xFF, '"', 'x'};
  const Bytes p = openBytes(4, token, kV4, kV6, 65535);
  Result<VPNOpen> o = ParseVPNOpen(p);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->sid, kSid);
  EXPECT_EQ(o->token, std::string_view("\x00\xFF\"x", 4));
  // The token starts at 1 + 16 + 2 = 19. Comparing addresses rather than text proves that the
  // parser returns a view into p and makes no copy.
  EXPECT_EQ(static_cast<const void*>(o->token.data()), static_cast<const void*>(&p[19]));
  EXPECT_EQ(o->ipv4, ip("10.123.0.2"));
  EXPECT_EQ(o->ipv6, ip("fd7a:5665:786c:6f72::2"));
  EXPECT_EQ(o->mtu, 65535);
}

TEST(BuildVPNPush, LayoutAndBounds) {
  Result<Bytes> b = BuildVPNPush(kSid, 0x01020304, 2, 5, Bytes{7, 8, 9});
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, cat({{kCmdPush}, sidBytes(), {1, 2, 3, 4}, {0, 2}, {0, 5}, {7, 8, 9}}));

  struct Case {
    const char* name;
    int64_t offset, total;
    size_t f;
    bool ok;
  };
  // A fragment is accepted when it is not empty, total is at most 65535 and offset + size stays
  // within total. Offset 99 with 1 byte ends exactly at 100 and passes; with 2 bytes it reaches
  // 101 and fails. The offsets are signed 64-bit values, so -1 and 65536 reach the check
  // unwrapped.
  const Case cases[] = {
      {"whole packet", 0, 100, 100, true},
      {"last byte", 99, 100, 1, true},
      {"full 65535-byte fragment", 0, 65535, 65535, true},
      {"empty fragment", 0, 100, 0, false},
      {"total 0", 0, 0, 1, false},
      {"total 65536", 0, 65536, 1, false},
      {"negative offset", -1, 100, 1, false},
      {"offset past total", 101, 100, 1, false},
      {"reaches past total", 99, 100, 2, false},
      {"fragment over 65535", 0, 65535, 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> r = BuildVPNPush(kSid, 1, c.offset, c.total, Bytes(c.f, 0x42));
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid VPN PUSH fragment");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<VPNPush> p = ParseVPNPush(*r);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->offset, c.offset);
    EXPECT_EQ(p->total, c.total);
    EXPECT_EQ(p->fragment.size(), c.f);
  }
}

// Raw PUSH with a 25-byte header: command 1, session ID 16, sequence 4, offset 2 and total 2.
// Nothing is checked here, so it can express bounds that BuildVPNPush refuses. The all-ones
// sequence number shows whether the parser keeps it unsigned.
Bytes pushBytes(uint16_t offset, uint16_t total, size_t f) {
  return cat({{kCmdPush}, sidBytes(), {0xFF, 0xFF, 0xFF, 0xFF},
              {uint8_t(offset >> 8), uint8_t(offset)}, {uint8_t(total >> 8), uint8_t(total)},
              filled(f, 0x55)});
}

TEST(ParseVPNPush, Table) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* err;
  };
  // A bare header of 25 bytes is refused, so an accepted PUSH carries at least one fragment byte.
  // The bounds have their own error text: 7 + 3 = 10 fits a total of 10, while 7 + 4 = 11 does
  // not.
  const Case cases[] = {
      {"25 bytes (no fragment)", pushBytes(0, 10, 0), "bad VPN PUSH"},
      {"wrong command", withFirst(kCmdPull, pushBytes(0, 1, 1)), "bad VPN PUSH"},
      {"empty", {}, "bad VPN PUSH"},
      {"offset + F equals total", pushBytes(7, 10, 3), nullptr},
      {"one byte past total", pushBytes(7, 10, 4), "bad VPN PUSH fragment bounds"},
      {"total 0", pushBytes(0, 0, 1), "bad VPN PUSH fragment bounds"},
      {"offset past total", pushBytes(11, 10, 1), "bad VPN PUSH fragment bounds"},
      {"largest fields", pushBytes(65534, 65535, 1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNPush> p = ParseVPNPush(c.payload);
    if (c.err) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->sid, kSid);
    EXPECT_EQ(p->seq, 0xFFFFFFFFu);
    // The offset field sits at 1 + 16 + 4 = 21 and the total at 23. Reading them from the raw
    // payload makes the check independent of the table's arguments.
    EXPECT_EQ(p->offset, int64_t(getU16(&c.payload[21])));
    EXPECT_EQ(p->total, int64_t(getU16(&c.payload[23])));
    // A view into the payload, not a copy.
    EXPECT_EQ(p->fragment.data(), c.payload.data() + 25);
    EXPECT_EQ(p->fragment.size(), c.payload.size() - 25);
  }
}

TEST(BuildVPNPull, LayoutAndChecks) {
  // Holds the largest accepted offset and limit, both 65535, and gives the 29-byte layout:
  // command, session ID, acknowledged number, wanted number, offset, limit.
  Result<Bytes> b = BuildVPNPull(kSid, kNoAck, 0, 65535, 65535);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*b, cat({{kCmdPull}, sidBytes(), {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0},
                     {0xFF, 0xFF}, {0xFF, 0xFF}}));

  struct Case {
    int64_t offset, limit;
    bool ok;
  };
  // Offset may be 0 but limit may not, so the accepted ranges are 0 to 65535 and 1 to 65535.
  const Case cases[] = {{0, 1, true},     {-1, 1, false},   {65536, 1, false},
                        {0, 0, false},    {0, 65536, false}, {0, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset=" + std::to_string(c.offset) + " limit=" + std::to_string(c.limit));
    Result<Bytes> r = BuildVPNPull(kSid, 5, 6, c.offset, c.limit);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "invalid VPN PULL");
    }
  }
}

TEST(ParseVPNPull, Table) {
  Result<Bytes> good = BuildVPNPull(kSid, kNoAck, 0x01020304, 300, 1200);
  ASSERT_TRUE(good.ok());
  Bytes limit0 = *good;
  // The limit is the last field, at bytes 27 and 28 of 29. It is zeroed by hand because
  // BuildVPNPull refuses a limit of 0, so the parser's own check could not be reached through the
  // builder.
  limit0[27] = limit0[28] = 0;
  struct Case {
    const char* name;
    Bytes payload;
    const char* err;
  };
  // The length must be exactly 29 bytes, one less or one more being refused. The good message
  // carries kNoAck, which shows that the parser hands this value on like any other number.
  const Case cases[] = {
      {"28 bytes", dropLast(*good), "bad VPN PULL"},
      {"30 bytes", cat({*good, {0}}), "bad VPN PULL"},
      {"wrong command", withFirst(kCmdClose, *good), "bad VPN PULL"},
      {"limit 0", limit0, "bad VPN PULL limit"},
      {"acknowledged all ones is ordinary", *good, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VPNPull> p = ParseVPNPull(c.payload);
    if (c.err) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->sid, kSid);
    EXPECT_EQ(p->ack, kNoAck);
    EXPECT_EQ(p->seq, 0x01020304u);
    EXPECT_EQ(p->offset, 300);
    EXPECT_EQ(p->limit, 1200);
  }
}

TEST(VPNClose, BuildAndCheck) {
  const Bytes close = BuildVPNClose(kSid);
  EXPECT_EQ(close, cat({{kCmdClose}, sidBytes()}));
  Result<VPNSessionID> sid = CheckVPNClose(close);
  ASSERT_TRUE(sid.ok());
  EXPECT_EQ(*sid, kSid);

  // A CLOSE is exactly 17 bytes, the command and the session ID. The four bad forms are one byte
  // too long, one too short, a different command and nothing at all, and they share one error
  // text.
  for (const Bytes& bad :
       {cat({close, {0}}), dropLast(close), withFirst(kCmdOpen, close), Bytes{}}) {
    Result<VPNSessionID> r = CheckVPNClose(bad);
    ASSERT_FALSE(r.ok()) << bad.size();
    EXPECT_EQ(r.error().message(), "bad VPN CLOSE");
  }
}

TEST(Replies, BuildersExactLayout) {
  // 1500 is 0x05DC, so the accepted count travels as 05 DC after the four sequence bytes.
  EXPECT_EQ(BuildVPNAck(0x01020304, 1500), (Bytes{kReplyAck, 1, 2, 3, 4, 0x05, 0xDC}));
  EXPECT_EQ(BuildVPNData(0xFFFFFFFF, 2, 5, Bytes{7, 8, 9}),
            (Bytes{kReplyData, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 0, 5, 7, 8, 9}));
  EXPECT_EQ(BuildVPNEmpty(), Bytes{kReplyEmpty});
  EXPECT_EQ(BuildVPNClosed(), Bytes{kReplyClosed});
  EXPECT_EQ(BuildVPNError(""), Bytes{kReplyError});
  EXPECT_EQ(BuildVPNError("unknown VPN session"), cat({{kReplyError}, text("unknown VPN session")}));

  const Bytes nonVPN = BuildNonVPNError();
  EXPECT_EQ(nonVPN.size(), 55u);
  EXPECT_EQ(nonVPN, cat({{kReplyError}, text("this binary accepts VexlorTCP VPN packet commands only")}));
}

TEST(Replies, OpenedChunkLimitClamped) {
  struct Case {
    int64_t in, out;
  };
  // Values are clamped to 1 to 65535 before they are narrowed. Cutting to 16 bits instead would
  // turn 65536 and 1 << 40 into 0, and -7 into 65529.
  const Case cases[] = {{1400, 1400}, {1, 1}, {65535, 65535}, {0, 1}, {-7, 1}, {65536, 65535},
                        {int64_t(1) << 40, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes b = BuildVPNOpened(c.in);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], kReplyOpened);
    Result<int64_t> limit = ParseVPNOpened(b);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(*limit, c.out);
  }
}

// Out-of-range 16-bit reply fields must not wrap into a different, plausible value.
TEST(Replies, SixteenBitFieldsDoNotWrap) {
  // Saturation keeps the meaning of the count: 65536 wrapped would read as 0 accepted bytes, and
  // -1 wrapped would read as 65535.
  Result<VPNAck> a = ParseVPNAck(BuildVPNAck(1, 65536));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->accepted, 65535);
  a = ParseVPNAck(BuildVPNAck(1, -1));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->accepted, 0);
}

TEST(BuildVPNError, CutsAtFourKiBytes) {
  const std::string exact(kMaxErrorText, 'e');
  EXPECT_EQ(BuildVPNError(exact).size(), 4097u);
  const std::string longer = exact + "tail";
  const Bytes b = BuildVPNError(longer);
  EXPECT_EQ(b, cat({{kReplyError}, text(exact)}));

  // A two-byte character straddling the limit is cut in the middle.
  const std::string utf8 = std::string(kMaxErrorText - 1, 'a') + "\xC3\xA9";
  const Bytes cut = BuildVPNError(utf8);
  ASSERT_EQ(cut.size(), 4097u);
  EXPECT_EQ(cut.back(), 0xC3);
  Error e = CheckErrorReply(cut);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), utf8.substr(0, kMaxErrorText));
}

using ClientParser = std::function<Error(ByteView)>;

// Pairs a parser with its name, so that one loop can run them all and a table row can pick one by
// text.
struct NamedParser {
  const char* name;
  ClientParser parse;
};

// The parsers return different result types. Taking error() inside each lambda gives them one
// signature and drops the parsed value.
const NamedParser kClientParsers[] = {
    {"ParseVPNOpened", [](ByteView p) { return ParseVPNOpened(p).error(); }},
    {"ParseVPNAck", [](ByteView p) { return ParseVPNAck(p).error(); }},
    {"ParseVPNData", [](ByteView p) { return ParseVPNData(p).error(); }},
};

TEST(ClientParsers, ErrorReplyCheckComesFirst) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string msg;
  };
  // An error reply without text must still count as an error, so callers have to test the Error
  // itself and not whether its message is empty. In the last row the explicit length of 3 keeps
  // the NUL inside the expected text.
  const Case cases[] = {
      {"empty reply", {}, "empty VexlorTCP VPN response"},
      {"error reply, no text", {kReplyError}, ""},
      {"error reply with text", cat({{kReplyError}, text("authentication failed")}),
       "authentication failed"},
      // Looks like each parser's own reply after the first byte, but it is an error reply.
      {"error reply, arbitrary bytes", {kReplyError, 0x40, 0x00, 0xFF}, std::string("\x40\x00\xFF", 3)},
  };
  for (const NamedParser& p : kClientParsers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      Error e = p.parse(c.payload);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.msg);
      EXPECT_EQ(e.kind(), ErrKind::Other);
    }
  }
  EXPECT_FALSE(CheckErrorReply(Bytes{kReplyAck}));
}

TEST(ClientParsers, WrongKindOrLength) {
  struct Case {
    const char* parser;
    Bytes payload;
    const char* err;
  };
  // OPENED is 3 bytes, ACK 7, EMPTY exactly 1, and DATA needs its 9-byte header plus at least one
  // piece byte, so the nine-byte DATA row fails on length. The bounds rows have a good length but
  // do not fit their total: 4 + 2 = 6 exceeds 5, and offset 9 already lies past 5.
  const Case cases[] = {
      {"ParseVPNOpened", {kReplyOpened, 0, 1, 0}, "bad VPN OPENED response"},
      {"ParseVPNOpened", {kReplyOpened, 0}, "bad VPN OPENED response"},
      {"ParseVPNOpened", {kReplyAck, 0, 1}, "bad VPN OPENED response"},
      {"ParseVPNAck", {kReplyAck, 0, 0, 0, 1, 0, 2, 0}, "bad VPN ACK"},
      {"ParseVPNAck", {kReplyAck, 0, 0, 0, 1, 0}, "bad VPN ACK"},
      {"ParseVPNAck", {kReplyData, 0, 0, 0, 1, 0, 2}, "bad VPN ACK"},
      {"ParseVPNAck", {kReplyEmpty}, "bad VPN ACK"},
      {"ParseVPNData", {kReplyEmpty, 0}, "bad VPN DATA response type/length"},
      {"ParseVPNData", {kReplyData, 0, 0, 0, 1, 0, 0, 0, 5}, "bad VPN DATA response type/length"},
      {"ParseVPNData", {kReplyAck, 0, 0, 0, 1, 0, 2}, "bad VPN DATA response type/length"},
      {"ParseVPNData", {kReplyClosed}, "bad VPN DATA response type/length"},
      {"ParseVPNData", {kReplyData, 0, 0, 0, 1, 0, 0, 0, 0, 9}, "bad VPN DATA bounds"},
      {"ParseVPNData", {kReplyData, 0, 0, 0, 1, 0, 4, 0, 5, 9, 9}, "bad VPN DATA bounds"},
      {"ParseVPNData", {kReplyData, 0, 0, 0, 1, 0, 9, 0, 5, 9}, "bad VPN DATA bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parser) + " size " + std::to_string(c.payload.size()));
    Error e;
    for (const NamedParser& p : kClientParsers) {
      // Wrapping the name in a string_view compares the characters; two plain char pointers would
      // compare addresses.
      if (std::string_view(p.name) == c.parser) e = p.parse(c.payload);
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.err);
  }
}

TEST(ParseVPNOpened, ChunkLimitZeroIsAValue) {
  // The parser passes on a limit of 0 although BuildVPNOpened never sends one, so a caller that
  // divides work by this limit has to handle 0 itself.
  Result<int64_t> r = ParseVPNOpened(Bytes{kReplyOpened, 0, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0);
  r = ParseVPNOpened(Bytes{kReplyOpened, 0xFF, 0xFF});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 65535);
}

TEST(ParseVPNAck, ValuesUnjudged) {
  Result<VPNAck> a = ParseVPNAck(Bytes{kReplyAck, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->seq, 0xFFFFFFFFu);
  EXPECT_EQ(a->accepted, 65535);
}

TEST(ParseVPNData, EmptyAndPieces) {
  // Parsing a temporary is fine in this one case because the piece is empty. The message below is
  // kept in d, since r->piece points into it at byte 9, just behind the header.
  Result<VPNData> e = ParseVPNData(BuildVPNEmpty());
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty);
  EXPECT_EQ(e->seq, 0u);
  EXPECT_EQ(e->offset, 0);
  EXPECT_EQ(e->total, 0);
  EXPECT_TRUE(e->piece.empty());

  const Bytes d = BuildVPNData(0x0A0B0C0D, 3, 5, Bytes{1, 2});  // offset + piece == total
  Result<VPNData> r = ParseVPNData(d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->empty);
  EXPECT_EQ(r->seq, 0x0A0B0C0Du);
  EXPECT_EQ(r->offset, 3);
  EXPECT_EQ(r->total, 5);
  EXPECT_EQ(r->piece.data(), d.data() + 9);
  EXPECT_EQ(r->piece.size(), 2u);
}

}  // namespace
}  // namespace vx::protocol
