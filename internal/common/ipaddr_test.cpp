#include "internal/common/ipaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace vx {
namespace {

// EXPECT is used because gtest's ASSERT macros return without a value and so need a void function.
// On failure the caller gets the invalid address and carries on.
IPAddr mustParse(std::string_view text) {
  std::optional<IPAddr> a = IPAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

// One spelling, the text toString must give for it, and the family as 4 or 6.
struct RoundTrip {
  const char* in;
  const char* out;  // canonical text
  int family;
};

// Each row checks three things: the family, the printed text, and that the printed text parses to
// an equal value. The last catches output that looks right but loses something, such as the zone.
TEST(IPAddr, ParseAndPrint) {
  const RoundTrip cases[] = {
      {"0.0.0.0", "0.0.0.0", 4},
      {"10.123.0.1", "10.123.0.1", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"0:0:0:0:0:0:0:0", "::", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"fd7a:5665:786c:6f72::1", "fd7a:5665:786c:6f72::1", 6},
      {"FD7A:5665:786C:6F72:0:0:0:2", "fd7a:5665:786c:6f72::2", 6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", 6},         // the longer run wins
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 6},       // the first of equal runs wins
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 6},     // single zero groups stay "0"
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", 6},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::", 6},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6", 6},
      {"1:2:3::", "1:2:3::", 6},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},     // "::" for one group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 6},
      {"a:b:c:d:e:f:1:2", "a:b:c:d:e:f:1:2", 6},
      {"0abc::0def", "abc::def", 6},
      // IPv4 inside IPv6: mapped addresses print in mixed form, the rest in hex.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::FFFF:10.123.0.2", "::ffff:10.123.0.2", 6},
      {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4", 6},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0", 6},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", 6},  // not the mapped prefix
      // Zones.
      {"fe80::1%eth0", "fe80::1%eth0", 6},
      {"FE80::1%Eth0", "fe80::1%Eth0", 6},
      {"::%1", "::%1", 6},
      {"::ffff:1.2.3.4%wlan0", "::ffff:1.2.3.4%wlan0", 6},
  };
  for (const auto& c : cases) {
    IPAddr a = mustParse(c.in);
    // An invalid address gives 0 here, which no row expects, so a failed parse fails this check as
    // well.
    EXPECT_EQ(a.is4() ? 4 : a.is6() ? 6 : 0, c.family) << c.in;
    EXPECT_EQ(a.toString(), c.out) << c.in;
    // The canonical text parses back to the same value.
    EXPECT_EQ(mustParse(a.toString()), a) << c.in;
  }
}

// The rows reach different exits of the parser. "12345::" stops at the fifth hex digit,
// "1:2:3:4:5:6:7" ends with 14 bytes and no "::" to fill the gap, and "1:2:3:4:5:6:7:8:9" still
// has text left when 16 bytes are full. In "1:2:3:4:5:6:7::8" the "::" has no group left to stand
// for.
TEST(IPAddr, Rejects) {
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "1.2.3.1000",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "1..3.4",
      ".1.2.3",
      "1.2.3.4.",
      "1.2.3.-4",
      "1.2.3.4%eth0",  // zones are for IPv6 only
      " 1.2.3.4",
      "1.2.3.4 ",
      "0x1.2.3.4",
      "1.2.3.4:53",
      ":",
      ":::",
      ":1",
      "1:",
      "1::2::3",
      "1:::2",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "g::1",
      "[::1]",
      "[::1]:53",
      "::1 ",
      " ::1",
      ":: 1",
      "::1%",
      "fe80::1%eth 0",
      "%eth0",
      "1:2:3:4:5:1.2.3.4",  // an IPv4 tail must fill the last 32 bits exactly
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:1",
      "::01.2.3.4",
      "::ffff:1.2.3.256",
      "1.2.3.4::",
  };
  for (const char* text : cases) {
    std::optional<IPAddr> a = IPAddr::parse(text);
    // The streamed part is evaluated only when the expectation fails, and then a holds a value, so
    // the dereference is valid.
    EXPECT_FALSE(a.has_value()) << '"' << text << "\" parsed as " << a->toString();
  }
}

// Equality needs family, bytes and zone together, so each pair here differs in just one respect or
// only in spelling.
TEST(IPAddr, FamilyBytesAndZoneDecideEquality) {
  IPAddr v4 = IPAddr::v4(1, 2, 3, 4);
  IPAddr mapped = mustParse("::ffff:1.2.3.4");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_FALSE(v4.is4In6());
  EXPECT_EQ(mapped.unmap(), v4);
  EXPECT_EQ(v4.unmap(), v4);
  // An address outside the mapped range comes back from unmap unchanged.
  EXPECT_EQ(mustParse("::1").unmap(), mustParse("::1"));
  EXPECT_EQ(mustParse("::ffff:1.2.3.4%eth0").unmap(), v4);  // the zone has no IPv4 meaning

  EXPECT_NE(mustParse("fe80::1%eth0"), mustParse("fe80::1"));
  EXPECT_NE(mustParse("fe80::1%eth0"), mustParse("fe80::1%eth1"));
  EXPECT_EQ(mustParse("FE80:0::1%eth0"), mustParse("fe80::1%eth0"));
  EXPECT_EQ(mustParse("fe80::1%eth0").zone(), "eth0");

  // The all-zero IPv4 and IPv6 addresses are different values, both valid.
  EXPECT_NE(mustParse("0.0.0.0"), mustParse("::"));
  EXPECT_FALSE(IPAddr().valid());
  // Both hold sixteen zero bytes and no zone; only the family tells them apart.
  EXPECT_NE(IPAddr(), mustParse("0.0.0.0"));
  EXPECT_EQ(IPAddr().toString(), "invalid IP");
  EXPECT_EQ(IPAddr().size(), 0u);

  // Building from raw bytes must give the same value as parsing, which fixes the byte order: 0xfd,
  // 0x7a become the first group, fd7a.
  const uint8_t raw[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 2};
  IPAddr client = IPAddr::v6(raw);
  EXPECT_EQ(client, mustParse("fd7a:5665:786c:6f72::2"));
  EXPECT_EQ(client.size(), 16u);
  EXPECT_EQ(0, std::memcmp(client.bytes(), raw, 16));
  EXPECT_EQ(IPAddr::v4(10, 123, 0, 2).size(), 4u);
}

// The texts are chosen to be near-duplicates: the same IPv4 address plain and mapped, one IPv6
// address with three different zones, and all-zero bytes in both families. Each must count as a
// key of its own.
TEST(IPAddr, HashAgreesWithEquality) {
  std::unordered_set<IPAddr, IPAddrHash> set;
  const char* texts[] = {"10.123.0.2", "::ffff:10.123.0.2", "fe80::1", "fe80::1%eth0",
                         "fe80::1%eth1", "0.0.0.0", "::"};
  // insert reports true in second only for a new key, so a false here means two different values
  // compared equal.
  for (const char* t : texts) EXPECT_TRUE(set.insert(mustParse(t)).second) << t;
  // Another spelling of the same value is the same key.
  EXPECT_FALSE(set.insert(mustParse("FE80:0:0::1%eth0")).second);
  EXPECT_FALSE(set.insert(IPAddr::v4(10, 123, 0, 2)).second);
  EXPECT_EQ(set.size(), std::size(texts));
  // The set would keep colliding keys apart through operator==, so the hash is also compared
  // directly for two spellings of one value.
  EXPECT_EQ(IPAddrHash()(mustParse("fe80::1")), IPAddrHash()(mustParse("FE80::0:1")));
}

// in is the expected answer for whether addr shares its first bits with prefix.
struct PrefixCase {
  const char* addr;
  const char* prefix;
  int bits;
  bool in;
};

// Lengths that are not multiples of 8 exercise the masked byte. With 10 bits the second byte is
// masked with 0xC0: 0xbf and 0x80 both give 0x80 and match, while 0xc0 gives 0xC0 and does not.
// Lengths 0, 32 and 128 are the ends of the valid range; -1, 33 and 129 lie just outside it.
TEST(IPAddr, InPrefix) {
  const PrefixCase cases[] = {
      {"10.123.0.2", "10.123.0.0", 16, true},
      {"10.123.255.255", "10.123.0.0", 16, true},
      {"10.124.0.1", "10.123.0.0", 16, false},
      {"10.123.0.2", "10.123.0.0", 15, true},
      {"10.122.0.2", "10.123.0.0", 15, true},   // 122 and 123 share the first 7 bits
      {"10.121.0.2", "10.123.0.0", 15, false},
      {"192.168.1.1", "192.168.0.0", 17, true},
      {"192.168.128.1", "192.168.0.0", 17, false},
      {"1.2.3.4", "9.9.9.9", 0, true},
      {"1.2.3.4", "1.2.3.4", 32, true},
      {"1.2.3.5", "1.2.3.4", 32, false},
      {"1.2.3.5", "1.2.3.4", 31, true},
      {"1.2.3.4", "1.2.3.4", 33, false},   // more bits than the family has
      {"1.2.3.4", "1.2.3.4", -1, false},
      {"fd7a:5665:786c:6f72::2", "fd7a:5665:786c:6f72::", 64, true},
      {"fd7a:5665:786c:6f73::2", "fd7a:5665:786c:6f72::", 64, false},
      {"fe80::1%eth0", "fe80::", 10, true},  // zones do not take part
      {"febf::1", "fe80::", 10, true},
      {"fec0::1", "fe80::", 10, false},
      {"::1", "::1", 128, true},
      {"::1", "::1", 129, false},
      {"::ffff:10.123.0.2", "10.123.0.0", 16, false},  // families differ
      {"10.123.0.2", "::ffff:10.123.0.0", 112, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustParse(c.addr).inPrefix(mustParse(c.prefix), c.bits), c.in)
        << c.addr << " in " << c.prefix << "/" << c.bits;
  }
  // Zero bits match any address of the same family, yet the invalid address is in no prefix, not
  // even its own.
  EXPECT_FALSE(IPAddr().inPrefix(IPAddr(), 0));
}

TEST(IPAddr, MaskedKeepsTheNetworkBitsOnly) {
  struct Case {
    const char* addr;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {"10.123.45.67", 24, "10.123.45.0"},
      {"10.123.45.67", 32, "10.123.45.67"},
      {"10.123.45.67", 40, "10.123.45.67"},  // clamped to the family's bits
      {"10.123.45.67", 0, "0.0.0.0"},
      {"10.123.45.67", -3, "0.0.0.0"},
      {"10.123.255.255", 17, "10.123.128.0"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::"},
      {"2001:db8:1:2:3:4:5:6", 52, "2001:db8:1::"},
      {"2001:db8:1:f2ff::1", 52, "2001:db8:1:f000::"},
      {"fe80::1%eth0", 64, "fe80::"},  // no zone
  };
  for (const auto& c : cases) {
    const IPAddr m = mustParse(c.addr).masked(c.bits);
    EXPECT_EQ(m, mustParse(c.want)) << c.addr << "/" << c.bits << " gave " << m.toString();
    EXPECT_TRUE(m.inPrefix(mustParse(c.addr), std::clamp(c.bits, 0, int(m.size()) * 8)));
  }
  EXPECT_FALSE(IPAddr().masked(8).valid());
}

// An empty host or port is passed through, leaving just the colon and the other part.
TEST(JoinHostPort, BracketsOnlyForColons) {
  struct Case {
    const char* host;
    const char* port;
    const char* out;
  };
  const Case cases[] = {
      {"0.0.0.0", "53", "0.0.0.0:53"},
      {"vpn.example", "53", "vpn.example:53"},
      {"::1", "53", "[::1]:53"},
      {"fe80::1%eth0", "8053", "[fe80::1%eth0]:8053"},
      {"", "53", ":53"},
      {"[::1]", "53", "[[::1]]:53"},  // not checked: a host already bracketed gets a second pair
      {"host", "", "host:"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.out);
}

}  // namespace
}  // namespace vx
