// The PROXY header scanner and the list of allowed sources: a table of headers as
// balancers send them and as they must not be, every split of the good ones, and the
// networks.
#include "cmd/vexlortcp-vpn-server/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::server {
namespace {

using Bytes = std::vector<uint8_t>;
using State = ProxyScan::State;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kSig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A binary header: signature, version/command, family/transport, then `body` with its length.
Bytes v2(uint8_t verCmd, uint8_t famProto, const Bytes& body) {
  Bytes b = kSig;
  b.push_back(verCmd);
  b.push_back(famProto);
  b.push_back(static_cast<uint8_t>(body.size() >> 8));
  b.push_back(static_cast<uint8_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes inet4Body() { return {198, 51, 100, 7, 10, 0, 0, 1, 0x9C, 0x40, 0x00, 0x35}; }  // :40000 -> :53

Bytes inet6Body(bool mapped = false) {
  Bytes b(36, 0);
  if (mapped) {
    b[10] = b[11] = 0xFF;
    b[12] = 203, b[13] = 0, b[14] = 113, b[15] = 9;
  } else {
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x05;
  }
  b[31] = 1;  // destination ::1
  b[32] = 0x12, b[33] = 0x34, b[34] = 0x00, b[35] = 0x35;
  return b;
}

Bytes dropLast(Bytes b) {
  b.pop_back();
  return b;
}

Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ScanCase {
  const char* name;
  Bytes in;
  State state;
  // For a complete header: its length, whether it names a client, and the client.
  size_t length = 0;
  bool local = false;
  const char* source = "";
  uint16_t sourcePort = 0;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, ReadsTheHeaderOrSaysWhyNot) {
  const ScanCase& c = GetParam();
  const ProxyScan s = scanProxyHeader(c.in);
  ASSERT_EQ(s.state, c.state) << s.error;
  if (c.state == State::kInvalid) {
    EXPECT_EQ(s.error.rfind("PROXY header: ", 0), 0u) << s.error;
  }
  if (c.state != State::kComplete) return;
  EXPECT_EQ(s.header.length, c.length);
  EXPECT_EQ(s.header.local, c.local);
  if (!c.local) {
    EXPECT_EQ(s.header.source.toString(), c.source);
    EXPECT_EQ(s.header.sourcePort, c.sourcePort);
  }
}

const std::string kLongestTCP6 = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    ::testing::Values(
        // The text form.
        ScanCase{"v1_tcp4", text("PROXY TCP4 198.51.100.7 10.0.0.1 40000 53\r\nUP"),
                 State::kComplete, 43, false, "198.51.100.7", 40000},
        ScanCase{"v1_tcp6", text("PROXY TCP6 2001:db8::5 ::1 4660 53\r\n"), State::kComplete, 36,
                 false, "2001:db8::5", 4660},
        ScanCase{"v1_tcp6_mapped_is_ipv4", text("PROXY TCP6 ::ffff:203.0.113.9 ::1 1 53\r\n"),
                 State::kComplete, 40, false, "203.0.113.9", 1},
        ScanCase{"v1_unknown", text("PROXY UNKNOWN\r\n"), State::kComplete, 15, true},
        ScanCase{"v1_unknown_with_rest", text("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"),
                 State::kComplete, 35, true},
        ScanCase{"v1_longest_tcp6", text(kLongestTCP6), State::kComplete, 104, false,
                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        ScanCase{"v1_107_bytes", text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"),
                 State::kComplete, 107, true},
        ScanCase{"v1_one_byte_too_long", text("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
                 State::kInvalid},
        ScanCase{"v1_no_line_end_within_107", text("PROXY TCP4 " + std::string(100, '1')),
                 State::kInvalid},
        ScanCase{"v1_half", text("PROXY TCP4 198.51.100.7 10.0"), State::kNeedMore},
        ScanCase{"v1_cr_last", text("PROXY TCP4 198.51.100.7 10.0.0.1 1 2\r"), State::kNeedMore},
        ScanCase{"v1_bare_lf", text("PROXY TCP4 198.51.100.7 10.0.0.1 1 2\n"), State::kInvalid},
        ScanCase{"v1_cr_without_lf", text("PROXY TCP4 198.51.100.7 10.0.0.1 1 2\rX"),
                 State::kInvalid},
        ScanCase{"v1_tcp4_with_ipv6", text("PROXY TCP4 2001:db8::1 10.0.0.1 1 2\r\n"),
                 State::kInvalid},
        ScanCase{"v1_tcp6_with_ipv4", text("PROXY TCP6 10.0.0.2 10.0.0.1 1 2\r\n"), State::kInvalid},
        ScanCase{"v1_zone", text("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"), State::kInvalid},
        ScanCase{"v1_port_too_big", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), State::kInvalid},
        ScanCase{"v1_port_not_a_number", text("PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n"), State::kInvalid},
        ScanCase{"v1_two_blanks", text("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"), State::kInvalid},
        ScanCase{"v1_missing_port", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), State::kInvalid},
        ScanCase{"v1_extra_field", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), State::kInvalid},
        ScanCase{"v1_udp", text("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), State::kInvalid},
        ScanCase{"v1_lower_case", text("PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n"), State::kInvalid},
        ScanCase{"v1_control_byte", text("PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n"), State::kInvalid},
        // The binary form.
        ScanCase{"v2_inet", plus(v2(0x21, 0x11, inet4Body()), text("UP")), State::kComplete, 28,
                 false, "198.51.100.7", 40000},
        ScanCase{"v2_inet6", v2(0x21, 0x21, inet6Body()), State::kComplete, 52, false,
                 "2001:db8::5", 0x1234},
        ScanCase{"v2_inet6_mapped_is_ipv4", v2(0x21, 0x21, inet6Body(true)), State::kComplete, 52,
                 false, "203.0.113.9", 0x1234},
        ScanCase{"v2_inet_with_tlvs", v2(0x21, 0x11, plus(inet4Body(), Bytes{0x04, 0, 3, 1, 2, 3})),
                 State::kComplete, 34, false, "198.51.100.7", 40000},
        ScanCase{"v2_local", v2(0x20, 0x00, {}), State::kComplete, 16, true},
        ScanCase{"v2_local_ignores_its_body", v2(0x20, 0x11, inet4Body()), State::kComplete, 28,
                 true},
        ScanCase{"v2_unspec_family", v2(0x21, 0x00, {}), State::kComplete, 16, true},
        ScanCase{"v2_unix", v2(0x21, 0x31, Bytes(216, 0)), State::kComplete, 232, true},
        ScanCase{"v2_unix_too_short", v2(0x21, 0x31, Bytes(100, 0)), State::kInvalid},
        ScanCase{"v2_inet_too_short", v2(0x21, 0x11, Bytes(11, 0)), State::kInvalid},
        ScanCase{"v2_inet6_too_short", v2(0x21, 0x21, Bytes(35, 0)), State::kInvalid},
        ScanCase{"v2_version_1", v2(0x11, 0x11, inet4Body()), State::kInvalid},
        ScanCase{"v2_version_seen_early", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                                0x55, 0x49, 0x54, 0x0A, 0x31},
                 State::kInvalid},
        ScanCase{"v2_command_2", v2(0x22, 0x11, inet4Body()), State::kInvalid},
        ScanCase{"v2_family_4", v2(0x21, 0x41, inet4Body()), State::kInvalid},
        ScanCase{"v2_datagram", v2(0x21, 0x12, inet4Body()), State::kInvalid},
        ScanCase{"v2_longest_allowed", v2(0x21, 0x11, plus(inet4Body(), Bytes(4084, 0))),
                 State::kComplete, 4112, false, "198.51.100.7", 40000},
        ScanCase{"v2_one_byte_more", v2(0x21, 0x11, plus(inet4Body(), Bytes(4085, 0))),
                 State::kInvalid},
        ScanCase{"v2_body_still_coming", dropLast(v2(0x21, 0x11, inet4Body())), State::kNeedMore},
        // What a connection without a header begins with.
        ScanCase{"nothing_yet", {}, State::kNeedMore},
        ScanCase{"request_frame", {0x55, 0x50, 0, 0, 0, 1}, State::kNotProxy},
        ScanCase{"tls_record", {0x16, 0x03, 0x01}, State::kNotProxy},
        ScanCase{"http_post", text("POST / HTTP/1.1\r\n"), State::kNotProxy},
        ScanCase{"proxy_without_blank", text("PROXYTCP4"), State::kNotProxy},
        ScanCase{"v2_signature_broken", {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                                         0x54, 0x0B},
                 State::kNotProxy},
        ScanCase{"signature_prefix", text("PRO"), State::kNeedMore}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

// The reader takes every byte of a kNeedMore scan, so kNeedMore must never be said of bytes
// that run past the header: every prefix of a header and what follows it scans as
// kNeedMore below the header's length and as the same complete header from there on.
TEST(ProxyScanSplits, EveryPrefixNeedsMoreUntilTheHeaderIsWhole) {
  const std::vector<Bytes> headers = {
      text("PROXY TCP4 198.51.100.7 10.0.0.1 40000 53\r\n"), text("PROXY UNKNOWN\r\n"),
      text(kLongestTCP6), v2(0x21, 0x11, inet4Body()), v2(0x21, 0x21, inet6Body()), v2(0x20, 0x00, {}),
      v2(0x21, 0x11, plus(inet4Body(), Bytes(40, 7)))};
  const Bytes after = {0x55, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x30 ^ 0x5A};
  for (const Bytes& h : headers) {
    const Bytes stream = plus(h, after);
    for (size_t n = 0; n <= stream.size(); ++n) {
      const ProxyScan s = scanProxyHeader(std::span<const uint8_t>(stream.data(), n));
      if (n < h.size()) {
        ASSERT_EQ(s.state, State::kNeedMore) << "prefix " << n << " of " << h.size() << s.error;
      } else {
        ASSERT_EQ(s.state, State::kComplete) << "prefix " << n << s.error;
        ASSERT_EQ(s.header.length, h.size());
      }
    }
  }
}

TEST(ProxySignatureTest, SaysYesOnlyForAWholeSignature) {
  EXPECT_EQ(proxySignature(text("PROXY ")), ProxySignature::kYes);
  EXPECT_EQ(proxySignature(text("PROXY TCP4")), ProxySignature::kYes);
  EXPECT_EQ(proxySignature(kSig), ProxySignature::kYes);
  EXPECT_EQ(proxySignature(text("PROXY")), ProxySignature::kUnknown);
  EXPECT_EQ(proxySignature(Bytes(kSig.begin(), kSig.end() - 1)), ProxySignature::kUnknown);
  EXPECT_EQ(proxySignature({}), ProxySignature::kUnknown);
  EXPECT_EQ(proxySignature(text("PUT /")), ProxySignature::kNo);
  EXPECT_EQ(proxySignature(Bytes{0x55, 0x50}), ProxySignature::kNo);
  EXPECT_EQ(proxySignature(Bytes{0x16}), ProxySignature::kNo);
  EXPECT_EQ(proxySignature(Bytes{0x0D, 0x0A, 0x0D, 0x0B}), ProxySignature::kNo);
}

TEST(ProxySourcesTest, ParsesListsAndMatchesByPrefix) {
  Result<ProxySources> s = ProxySources::parse({"10.0.0.0/8, 192.0.2.7", "2001:db8::/32 ::ffff:198.51.100.0/120"});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->networks().size(), 4u);
  struct Case {
    const char* addr;
    bool in;
  };
  for (const Case& c : {Case{"10.1.2.3", true}, Case{"11.0.0.1", false}, Case{"192.0.2.7", true},
                        Case{"192.0.2.8", false}, Case{"2001:db8:ffff::1", true},
                        Case{"2001:db9::1", false}, Case{"::ffff:10.9.9.9", true},
                        Case{"198.51.100.200", true}, Case{"198.51.101.1", false}}) {
    EXPECT_EQ(s->contains(*IPAddr::parse(c.addr)), c.in) << c.addr;
  }
  EXPECT_FALSE(s->contains(IPAddr()));
}

TEST(ProxySourcesTest, RefusesWhatIsNotANetwork) {
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0/8", "host.example",
                          "2001:db8::/129", "fe80::1%eth0/64", "10.0.0.0/-1", "::ffff:1.2.3.4/95"}) {
    Result<ProxySources> s = ProxySources::parse({bad});
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().message().find("not a network"), std::string::npos) << bad;
  }
  Result<ProxySources> none = ProxySources::parse({"", " , "});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(ProxySources::parse({"0.0.0.0/0"}));
  EXPECT_TRUE(ProxySources::parse({"0.0.0.0/0"})->contains(*IPAddr::parse("8.8.8.8")));
  EXPECT_FALSE(ProxySources::parse({"0.0.0.0/0"})->contains(*IPAddr::parse("2001:db8::1")));
}

}  // namespace
}  // namespace vx::server
