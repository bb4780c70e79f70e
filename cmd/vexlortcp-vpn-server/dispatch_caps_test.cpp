// The grant of a CAPS request over tables of capabilities made for the test: which bits are
// granted, in which order rows are decided, and what the reply says.
#include "cmd/vexlortcp-vpn-server/dispatch_caps.h"

#include <gtest/gtest.h>

namespace vx::server {
namespace {

using protocol::CapParams;

// Three made-up capabilities: A always granted, B granted only with a parameter 7 of at
// least 2 (it is then recorded in the reply as parameter 8 = 2 x that), C needs A and B.
constexpr uint32_t kA = 1u << 0, kB = 1u << 1, kC = 1u << 5;

bool always(const CapParams&, const CapsSettings&, SessionCaps&) { return true; }
bool bWants(const CapParams& asked, const CapsSettings&, SessionCaps&) {
  return asked.number(7).value_or(0) >= 2;
}
void describeB(const SessionCaps&, CapParams& reply) { reply.addNumber(8, 4, 2); }

constexpr Capability kRows[] = {
    {.bit = kA, .name = "A", .grant = always},
    {.bit = kB, .name = "B", .grant = bWants, .describe = describeB},
    {.bit = kC, .name = "C", .needs = kA | kB, .grant = always},
};

TEST(DecideCaps, GrantsWhatIsAskedKnownAndAgreed) {
  CapParams withB;
  withB.addNumber(7, 2, 1);
  struct Case {
    const char* name;
    uint32_t asked;
    const CapParams* params;
    uint32_t granted;
  };
  const CapParams none;
  const Case cases[] = {
      {"nothing asked", 0, &none, 0},
      {"unknown bits are never granted", 0xFFFFFFFFu & ~(kA | kB | kC), &withB, 0},
      {"A alone", kA, &none, kA},
      {"B without its parameter is declined", kB, &none, 0},
      {"B with it", kB, &withB, kB},
      {"C needs A and B", kA | kC, &withB, kA},
      {"all three", kA | kB | kC | (1u << 20), &withB, kA | kB | kC},
      {"C declined when B is", kA | kB | kC, &none, kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideCaps(kRows, c.asked, *c.params, CapsSettings{}).bits, c.granted);
  }
}

TEST(DecideCaps, ReplyCarriesTheGrantedRowsParametersOnly) {
  SessionCaps s;
  s.bits = kA | kB;
  Result<protocol::VPNCapsGranted> g = protocol::ParseVPNCapsGranted(capsReply(kRows, s));
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->bits, kA | kB);
  EXPECT_EQ(g->params.number(8), 4u);
  s.bits = kA;
  g = protocol::ParseVPNCapsGranted(capsReply(kRows, s));
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->params.all().empty());
}

TEST(DecideCaps, EveryServerRowHasABitOfItsOwnAndAGrant) {
  uint32_t seen = 0;
  for (const Capability& row : serverCapabilities()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.bit, 0u);
    EXPECT_EQ(row.bit & (row.bit - 1), 0u) << "one bit a row";
    EXPECT_EQ(seen & row.bit, 0u);
    EXPECT_EQ(row.needs & ~seen, 0u) << "a row needs only rows above it";
    EXPECT_NE(row.grant, nullptr);
    seen |= row.bit;
  }
}

// The server's own rows: lanes and offload each alone; both asked, lanes win, since their
// queue and batches carry plain packets only; offload off or lanes off leave the other.
TEST(DecideCaps, TheServersLanesAndOffloadAreNeverGrantedTogether) {
  CapParams two;
  two.addNumber(protocol::kParamLanes, 2, 1);
  CapsSettings noLanes;
  noLanes.maxLanes = 0;
  CapsSettings noOffload;
  noOffload.offload = false;
  const uint32_t both = protocol::kCapLanes | protocol::kCapOffload;
  const auto rows = serverCapabilities();
  EXPECT_EQ(decideCaps(rows, protocol::kCapLanes, two, CapsSettings{}).bits, protocol::kCapLanes);
  EXPECT_EQ(decideCaps(rows, protocol::kCapOffload, two, CapsSettings{}).bits,
            protocol::kCapOffload);
  EXPECT_EQ(decideCaps(rows, both, two, CapsSettings{}).bits, protocol::kCapLanes);
  EXPECT_EQ(decideCaps(rows, both, two, noLanes).bits, protocol::kCapOffload);
  EXPECT_EQ(decideCaps(rows, both, two, noOffload).bits, protocol::kCapLanes);
}

}  // namespace
}  // namespace vx::server
