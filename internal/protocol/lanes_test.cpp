#include "internal/protocol/lanes.h"

#include <initializer_list>

#include <gtest/gtest.h>

namespace vx::protocol {
namespace {

const VPNSessionID kSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::string errorOf(const Error& e) { return e.failed() ? e.message() : "(ok)"; }

TEST(VPNPullNext, LayoutRoundTripAndRefusals) {
  const Bytes sid(kSid.begin(), kSid.end());
  VPNPullNext m{kSid, 0xFFFFFFFF, PullNextMode::again, 0xFFFFFFFE, 32768};
  Result<Bytes> b = BuildVPNPullNext(m);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, cat({{0x37}, sid, u32(0xFFFFFFFF), {1}, u32(0xFFFFFFFE), u32(32768)}));
  Result<VPNPullNext> r = ParseVPNPullNext(*b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->sid, kSid);
  EXPECT_EQ(r->ack, 0xFFFFFFFFu);
  EXPECT_EQ(r->mode, PullNextMode::again);
  EXPECT_EQ(r->again, 0xFFFFFFFEu);
  EXPECT_EQ(r->budget, 32768u);
  // Fresh packets carry no first packet: the builder writes 0 whatever it is given.
  m.mode = PullNextMode::fresh;
  EXPECT_EQ(*BuildVPNPullNext(m), cat({{0x37}, sid, u32(0xFFFFFFFF), {0}, u32(0), u32(32768)}));
  m.budget = 0;
  EXPECT_EQ(errorOf(BuildVPNPullNext(m).error()), "invalid VPN PULL NEXT");

  const Bytes good = cat({{0x37}, sid, u32(5), {0}, u32(0), u32(1)});
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  };
  const Case cases[] = {
      {"well formed", good, "(ok)"},
      {"one short", Bytes(good.begin(), good.end() - 1), "bad VPN PULL NEXT"},
      {"one long", cat({good, {0}}), "bad VPN PULL NEXT"},
      {"PULL BATCH's byte", cat({{0x35}, Bytes(good.begin() + 1, good.end())}), "bad VPN PULL NEXT"},
      {"mode 2", cat({{0x37}, sid, u32(5), {2}, u32(0), u32(1)}), "bad VPN PULL NEXT"},
      {"fresh with a first packet", cat({{0x37}, sid, u32(5), {0}, u32(3), u32(1)}),
       "bad VPN PULL NEXT"},
      {"budget 0", cat({{0x37}, sid, u32(5), {1}, u32(3), u32(0)}), "bad VPN PULL NEXT budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(ParseVPNPullNext(c.in).error()), c.err);
  }
}

}  // namespace
}  // namespace vx::protocol
