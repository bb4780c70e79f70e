#include "cmd/vexlortcp-vpn-launch/outage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/reach.h"

namespace vx::launch {
namespace {

using namespace std::chrono_literals;

// The launcher's clock and the wall clock, moved together.
struct Clocks {
  Outage::Steady::time_point t0 = Outage::Steady::now();
  Outage::Wall::time_point w0 = Outage::Wall::now();
  Outage::Steady::time_point at(Outage::Steady::duration d) const { return t0 + d; }
  Outage::Wall::time_point wallAt(Outage::Steady::duration d) const {
    return w0 + std::chrono::duration_cast<Outage::Wall::duration>(d);
  }
  std::string sinceText(Outage::Steady::duration d) const {
    return client::unreachableLine(wallAt(d));
  }
};

// The server down at start: clients end one after the other without an answer to OPEN.
// One line once it has been silent a few seconds (since the first of them started), none
// per client, the same line after five minutes, and one when a session opens.
TEST(Outage, ClientsThatReachNobodyMakeOneLineNotOneEach) {
  Clocks c;
  Outage o;
  std::vector<std::string> said;
  auto note = [&](std::optional<std::string> l) {
    if (l) said.push_back(*l);
  };
  note(o.openNotAnswered(c.at(0s), c.at(1s), c.wallAt(1s)));
  note(o.openNotAnswered(c.at(2s), c.at(3s + 100ms), c.wallAt(3s + 100ms)));
  EXPECT_TRUE(said.empty());
  EXPECT_FALSE(o.unreachable());
  note(o.openNotAnswered(c.at(4s), c.at(5s + 200ms), c.wallAt(5s + 200ms)));
  ASSERT_EQ(said, std::vector<std::string>{c.sinceText(0s)});
  EXPECT_TRUE(o.unreachable());
  EXPECT_EQ(o.describe(), said[0]);
  for (int k = 1; k < 9; ++k) {
    const auto t = 5s + std::chrono::seconds(31 * k);
    note(o.openNotAnswered(c.at(t - 1s), c.at(t), c.wallAt(t)));
  }
  // A client whose OPEN is slow says so itself; the outage began before it.
  note(o.clientSaidUnreachable(client::parseReachLine(c.sinceText(290s))->since, c.at(295s),
                               c.wallAt(295s)));
  EXPECT_EQ(said.size(), 1u) << said.back();
  note(o.openNotAnswered(c.at(305s), c.at(306s), c.wallAt(306s)));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], said[0]);
  note(o.answered(c.at(400s)));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[2], "server reachable again after 6m40s");
  EXPECT_FALSE(o.unreachable());
  note(o.answered(c.at(401s)));
  EXPECT_EQ(said.size(), 3u);
}

// While a session runs the client's own line starts the outage at its time, and the answer
// ends it with the time away counted from there; a silence too short to say ends unsaid.
TEST(Outage, TheClientsLineIsSaidAtOnceWithItsTime) {
  Clocks c;
  Outage o;
  const std::optional<client::ReachLine> line = client::parseReachLine(c.sinceText(10s));
  ASSERT_TRUE(line);
  EXPECT_EQ(o.clientSaidUnreachable(line->since, c.at(15s), c.wallAt(15s)).value_or(""),
            c.sinceText(10s));
  EXPECT_EQ(o.clientSaidUnreachable(line->since, c.at(16s), c.wallAt(16s)), std::nullopt);
  // 31 s after the last answer, to the second the clock's text allows.
  const std::string back = o.answered(c.at(41s)).value_or("");
  EXPECT_TRUE(back == "server reachable again after 31s" || back == "server reachable again after 32s")
      << back;

  EXPECT_EQ(o.openNotAnswered(c.at(50s), c.at(51s), c.wallAt(51s)), std::nullopt);
  EXPECT_EQ(o.answered(c.at(53s)), std::nullopt) << "never said, so not ended in words either";
  EXPECT_EQ(o.openNotAnswered(c.at(60s), c.at(61s), c.wallAt(61s)), std::nullopt)
      << "a new silence counts from its own start";
}

}  // namespace
}  // namespace vx::launch
