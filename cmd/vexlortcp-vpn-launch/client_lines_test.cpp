#include "cmd/vexlortcp-vpn-launch/client_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::launch {
namespace {

TEST(ClientLines, StandardOutputIsPassedOnButForTheReachabilityLines) {
  struct Case {
    std::string line;
    ClientLines::Kind kind;
    std::string value;
  };
  const Case cases[] = {
      {"VPN READY", ClientLines::Kind::Ready, ""},
      {"TUNFD READY /tmp/x/tun.sock", ClientLines::Kind::TunFdReady, "/tmp/x/tun.sock"},
      {"server unreachable since 14:02:07, retrying", ClientLines::Kind::Unreachable, "14:02:07"},
      {"server reachable again after 31s", ClientLines::Kind::Reachable, ""},
      {"STATS up_packets=1 down_packets=2", ClientLines::Kind::Other, ""},
      {"VPN READY ", ClientLines::Kind::Other, ""},
  };
  for (const Case& c : cases) {
    const ClientLines::Stdout got = ClientLines::classify(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
    EXPECT_EQ(ClientLines::passedOn(got.kind),
              c.kind != ClientLines::Kind::Unreachable && c.kind != ClientLines::Kind::Reachable);
  }
}

// The client's last words are held for the launcher's own line; everything else on
// standard error is passed on at once, in order, and what is held is never lost.
TEST(ClientLines, TheLastWordsAreHeldAndNothingIsLost) {
  std::vector<std::string> out;
  const ClientLines::Relay relay = [&](const std::string& l) { out.push_back(l); };

  ClientLines a;
  a.onStderr("warning: something", relay);
  a.onStderr("VPN stopped: authentication failed", relay);
  a.onStderr("what to change: give the server's token", relay);
  EXPECT_EQ(out, std::vector<std::string>{"warning: something"});
  EXPECT_EQ(a.stopped(), "VPN stopped: authentication failed");
  EXPECT_EQ(a.whatToChange(), "give the server's token");
  EXPECT_EQ(a.lastErrorLine(), "VPN stopped: authentication failed");
  a.release(relay);
  EXPECT_EQ(out, (std::vector<std::string>{"warning: something", "VPN stopped: authentication failed",
                                           "what to change: give the server's token"}));
  out.clear();
  a.release(relay);
  EXPECT_TRUE(out.empty()) << "released once";

  ClientLines b;
  b.onStderr("VPN stopped: one", relay);
  b.onStderr("after it", relay);
  b.onStderr("what to change: not after a stop line", relay);
  EXPECT_EQ(out, (std::vector<std::string>{"VPN stopped: one", "after it",
                                           "what to change: not after a stop line"}));
  EXPECT_EQ(b.stopped(), "");
  EXPECT_EQ(b.lastErrorLine(), "what to change: not after a stop line");

  out.clear();
  ClientLines c;
  c.onStderr("VPN stopped: two", relay);
  c.consumed();
  c.release(relay);
  EXPECT_TRUE(out.empty()) << "said by the launcher instead";
  EXPECT_EQ(c.lastErrorLine(), "VPN stopped: two");
}

}  // namespace
}  // namespace vx::launch
