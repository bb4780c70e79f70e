// The server under a service manager that listens on $NOTIFY_SOCKET (a test socket stands
// in for systemd's): READY=1 once it listens, STATUS= as sessions come and go, STOPPING=1
// on SIGTERM.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/notify_listener.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;


TEST(ServerNotify, ReadyWhenListeningThenStatusAndStopping) {
  for (const std::string& name : {"/tmp/vexlor-server-notify-" + std::to_string(::getpid()),
                                 "@vexlor-server-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifyListener manager(name);
    ASSERT_TRUE(manager.ok());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1"});
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(s);
    auto ready = manager.receive(5s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "READY=1\nSTATUS=serving 0 sessions, 0 connections");

    auto c = VpnTestClient::connect("127.0.0.1", s.port);
    ASSERT_TRUE(c);
    const SessionID sid = newSessionID();
    auto o = c->call(1, openMsg(sid, kTestToken));
    ASSERT_TRUE(o && openedLimit(*o));
    EXPECT_TRUE(manager.receiveContaining("STATUS=serving 1 sessions, 1 connections", 5s));
    auto closed = c->call(2, closeMsg(sid));
    ASSERT_TRUE(closed && isClosedReply(*closed));
    c->close();
    EXPECT_TRUE(manager.receiveContaining("STATUS=serving 0 sessions, 0 connections", 5s));

    s.proc->signal(SIGTERM);
    EXPECT_EQ(manager.receiveContaining("STOPPING=1", 5s), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(s.proc->wait(10s), 0);
    EXPECT_EQ(s.proc->stdoutText().find("[ERROR]"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::testing
