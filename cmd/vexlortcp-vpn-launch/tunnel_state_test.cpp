#include "cmd/vexlortcp-vpn-launch/tunnel_state.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/notify_listener.h"

namespace vx::launch {
namespace {

using namespace std::chrono_literals;

// Each state as the service manager reads it: READY=1 with the first "up" only, STOPPING=1
// with "stopping"; the record keeps the time a state began while only its reason changes.
TEST(TunnelStatus, EachStateGoesToTheServiceManagerAndIsKept) {
  testing::NotifyListener listener("@vexlor-tunnel-state-" + std::to_string(::getpid()));
  ASSERT_TRUE(listener.ok());
  ::setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
  TunnelStatus s("vxt0");
  struct Step {
    TunnelState state;
    std::string reason;
    std::string sent;
  };
  const Step steps[] = {
      {TunnelState::Starting, "", "STATUS=interface vxt0 up, starting the client"},
      {TunnelState::Up, "", "READY=1\nSTATUS=tunnel up on vxt0"},
      {TunnelState::Unreachable, "server unreachable since 14:02:07, retrying",
       "STATUS=server unreachable since 14:02:07, retrying"},
      {TunnelState::Up, "", "STATUS=tunnel up on vxt0"},
      {TunnelState::Reconnecting, "in 2s: client ended (exit status 1)",
       "STATUS=reconnecting in 2s: client ended (exit status 1)"},
      {TunnelState::Stopped, "VPN stopped: authentication failed",
       "STATUS=stopped: VPN stopped: authentication failed"},
      {TunnelState::Stopping, "", "STOPPING=1\nSTATUS=stopping"},
  };
  for (const Step& st : steps) {
    s.set(st.state, st.reason);
    EXPECT_EQ(listener.receive(2000ms).value_or("(nothing)"), st.sent);
    EXPECT_EQ(s.record().state, st.state);
    EXPECT_EQ(s.record().reason, st.reason);
  }
  s.set(TunnelState::Reconnecting, "in 1s");
  const auto since = s.record().since;
  std::this_thread::sleep_for(20ms);
  s.set(TunnelState::Reconnecting, "in 2s");
  EXPECT_EQ(s.record().since, since) << "the same state goes on";
  s.set(TunnelState::Up);
  EXPECT_GT(s.record().since, since);
  EXPECT_EQ(stateName(TunnelState::Unreachable), "unreachable");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace vx::launch
