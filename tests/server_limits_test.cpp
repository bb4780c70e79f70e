// The server program's connection limit and its accept loop under descriptor exhaustion.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proc_info.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"


namespace vx::testing {
namespace {

using namespace std::chrono_literals;


// Served: a request on the connection gets its reply.
bool served(VpnTestClient& c, std::chrono::milliseconds timeout = 5s) {
  auto r = c.call(5, Bytes{}, timeout);
  return r && r->requestID == 5 && r->isError();
}

// Connects until a connection is served, for as long as a slot may take to come back.
std::unique_ptr<VpnTestClient> connectServed(uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto c = VpnTestClient::connect("127.0.0.1", port);
    if (c && served(*c, 1s)) return c;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

TEST(ConnectionLimit, ConnectionBeyondTheLimitIsClosedAtOnce) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--max-connections=2"});
  ASSERT_TRUE(s);
  auto a = VpnTestClient::connect("127.0.0.1", s.port);
  auto b = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(served(*a));
  ASSERT_TRUE(served(*b));

  for (int i = 0; i < 3; ++i) {
    auto refused = VpnTestClient::connect("127.0.0.1", s.port);
    ASSERT_TRUE(refused) << "the listener still accepts";
    EXPECT_TRUE(refused->closedByPeer(3s)) << "closed at once, nothing written";
  }
  // The served connections are not affected.
  EXPECT_TRUE(served(*a));
  EXPECT_TRUE(served(*b));

  // Once one of them has ended, the next connection is served.
  a->close();
  auto next = connectServed(s.port);
  ASSERT_TRUE(next);
  EXPECT_TRUE(served(*b));
  auto refused = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->closedByPeer(3s));
}

TEST(ConnectionLimit, ZeroClosesEveryConnection) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--max-connections=0"});
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    auto c = VpnTestClient::connect("127.0.0.1", s.port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendRequest(1, Bytes{}));
    EXPECT_TRUE(c->closedByPeer(3s));
  }
}

TEST(ConnectionLimit, RefusedConnectionsAreNotCounted) {
  RunningServer s = startServer({"--mock-echo", kTestTokenArg, "--host=127.0.0.1", "--max-connections=1",
                                 "--debug", "--debug-stats-interval=100ms"});
  ASSERT_TRUE(s);
  auto a = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(a);
  ASSERT_TRUE(served(*a));
  for (int i = 0; i < 3; ++i) {
    auto refused = VpnTestClient::connect("127.0.0.1", s.port);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->closedByPeer(3s));
  }
  const size_t from = s.proc->stdoutText().size();
  auto stats = waitForStdoutAfter(*s.proc, from, "[DEBUG] STATS ", 3s);
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find(" conns=1 "), std::string::npos) << *stats;
  EXPECT_NE(stats->find(" errors=0"), std::string::npos) << *stats;
}

TEST(AcceptLoop, KeepsServingAfterRunningOutOfDescriptors) {
  // The sanitizers' runtime needs descriptors of its own when it checks a call (it reads the
  // process's memory maps), so under them descriptor exhaustion ends the server with a false
  // report.
#ifdef VX_SANITIZED_BUILD
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  const uint16_t port = freeTcpPort();
  // Soft and hard limit equal, so the server cannot raise it: accepting runs out of
  // descriptors well before the clients below are all taken.
  auto p = Subprocess::start({"/usr/bin/prlimit", "--nofile=40:40", "--", serverBinary(),
                              "--mock-echo", kTestTokenArg, "--host=127.0.0.1",
                              "--port=" + std::to_string(port)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForStdoutLine("chunk_max=", 10s)) << p->stderrText();

  std::vector<std::unique_ptr<VpnTestClient>> clients;
  for (int i = 0; i < 60; ++i) {
    auto c = VpnTestClient::connect("127.0.0.1", port);
    ASSERT_TRUE(c) << i;  // the kernel's backlog takes the connection
    ASSERT_TRUE(c->sendRequest(5, Bytes{}));
    clients.push_back(std::move(c));
  }
  // The first connection is taken whatever happens later; once it is answered, give the
  // server a moment for the others it can still take. The rest waits in the backlog.
  int answered = clients[0]->readResponse(5s) ? 1 : 0;
  EXPECT_EQ(answered, 1);
  std::this_thread::sleep_for(500ms);
  for (size_t i = 1; i < clients.size(); ++i) {
    if (clients[i]->readResponse(10ms)) ++answered;
  }
  EXPECT_LT(answered, 60) << "the descriptor limit was never reached; the test proves nothing";
  EXPECT_FALSE(p->wait(300ms)) << "the server ended: " << p->stderrText();

  // With descriptors free again, new connections are served.
  clients.clear();
  auto later = connectServed(port);
  EXPECT_TRUE(later) << "no longer accepting";
  later.reset();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5s), 0);
  EXPECT_EQ(p->stderrText(), "");
}

}  // namespace
}  // namespace vx::testing
