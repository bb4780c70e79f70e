#include "cmd/vexlortcp-vpn-client/lane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"

namespace vx::client {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

// Sends the request's payload back and leaves the other reply fields at their defaults.
FakeServer::Handler echo() {
  return [](const FakeRequest& r) { return FakeReply{r.payload}; };
}

const Bytes kPing{'p', 'i', 'n', 'g'};

TEST(TxnLane, ReconnectsAfterReconnectEverySuccessfulTransactions) {
  struct Case {
    int64_t reconnectEvery;
    int transactions;
    std::vector<int> firstOnEachConnection;  // 1-based transaction numbers
  };
  // With 32, transactions 1 to 32 bring the lane's count to its quota, so the 33rd redials and the
  // count starts again from 0; the 65th does the same. Zero and negative values turn the quota
  // off.
  const Case cases[] = {
      {32, 70, {1, 33, 65}},
      {1, 5, {1, 2, 3, 4, 5}},
      {0, 40, {1}},
      {-3, 40, {1}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    FakeServer server(io, echo());
    txnLane lane(io.get_executor(), server.addr(), 2s, c.reconnectEvery);
    runTest(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < c.transactions; ++i) {
        Result<Bytes> r = co_await lane.Do(kPing);
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (r) {
          EXPECT_EQ(*r, kPing);
        }
      }
    });
    std::vector<int> first;
    for (size_t i = 0; i < server.requests().size(); ++i) {
      // The lane sends one request at a time, so a change of connection between neighbouring
      // requests marks a reconnect. Index 32 differing from index 31 records transaction 33.
      if (i == 0 || server.requests()[i].conn != server.requests()[i - 1].conn) {
        first.push_back(static_cast<int>(i) + 1);
      }
    }
    EXPECT_EQ(first, c.firstOnEachConnection) << "reconnectEvery " << c.reconnectEvery;
    EXPECT_EQ(server.connections(), static_cast<int>(c.firstOnEachConnection.size()));
  }
}

// A socket left registered for writability reports "writable" with every wait for an
// answer, which costs the thread one more pass through epoll per transaction.
TEST(TxnLane, ConnectionsWaitForReadabilityOnly) {
  asio::io_context io;
  FakeServer server(io, echo());
  txnLane lane(io.get_executor(), server.addr(), 2s, 32);
  runTest(io, [&]() -> asio::awaitable<void> {
    // The quota is 32, so the last 8 transactions use a second connection, which must be
    // registered the same way as the first.
    for (int i = 0; i < 40; ++i) {  // over a reconnect
      Result<Bytes> r = co_await lane.Do(kPing);
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  });
  EXPECT_EQ(server.connections(), 2);
  const std::vector<EpollEntry> regs = epollRegistrations();
  // Without this, an empty list would let the loop below pass having checked nothing.
  EXPECT_FALSE(regs.empty());
  for (const EpollEntry& e : regs) {
    EXPECT_EQ(e.events & EPOLLOUT, 0u) << "descriptor " << e.fd;
  }
}

TEST(TxnLane, RequestIDsCountAcrossLanesAndSkipFailedConnects) {
  // Earlier tests in the same process may have advanced the counter.
  detail::setRequestIDCounter(0);
  asio::io_context io;
  FakeServer server(io, echo());
  txnLane a(io.get_executor(), server.addr(), 2s, 32);
  txnLane b(io.get_executor(), server.addr(), 2s, 32);
  txnLane refused(io.get_executor(), "127.0.0.1:" + std::to_string(refusedPort()), 2s, 32);
  runTest(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await a.Do(kPing)).ok());
    EXPECT_TRUE((co_await b.Do(kPing)).ok());
    // Do takes its ID only after ensureConn succeeds, so this failure uses none and the next
    // transaction on lane a gets 3.
    Result<Bytes> failed = co_await refused.Do(kPing);
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE((co_await a.Do(kPing)).ok());
  });
  std::vector<uint32_t> ids;
  for (const auto& r : server.requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));

  // The first call returns 0xFFFFFFFE + 1; the second adds 1 to 0xFFFFFFFF, which wraps to 0 in
  // unsigned arithmetic.
  detail::setRequestIDCounter(0xFFFFFFFEu);
  EXPECT_EQ(nextRequestID(), 0xFFFFFFFFu);
  EXPECT_EQ(nextRequestID(), 0u) << "the counter wraps";
}

TEST(TxnLane, DeadlineBoundsEachTransaction) {
  struct Case {
    Duration timeout;
    std::chrono::milliseconds serverDelay;
    bool wantOK;
  };
  // The 1000 ms delay lies below the 3 s default, so the zero and negative rows succeed only if
  // the default replaces them.
  const Case cases[] = {
      {250ms, 1500ms, false},
      {0s, 1000ms, true},  // zero or less means 3 s, not "at once"
      {-1s, 1000ms, true},
      {2s, 0ms, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    FakeServer server(io, [&](const FakeRequest& r) {
      FakeReply reply{r.payload};
      // Only the first connection is slow, so the transaction after a time-out is answered at once
      // on the second.
      if (r.conn == 0) reply.delay = c.serverDelay;
      return reply;
    });
    txnLane lane(io.get_executor(), server.addr(), c.timeout, 32);
    runTest(io, [&]() -> asio::awaitable<void> {
      const auto t0 = Clock::now();
      Result<Bytes> r = co_await lane.Do(kPing);
      const auto took = Clock::now() - t0;
      EXPECT_EQ(r.ok(), c.wantOK) << (r ? "" : r.error().message());
      if (!c.wantOK) {
        EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();
        // Leaves 10 ms of slack under the 250 ms time-out. The upper bound stays clear of the 1500
        // ms at which the late response is due.
        EXPECT_GE(took, 240ms);
        EXPECT_LT(took, 1200ms) << "gave up only when the late response came";
        EXPECT_FALSE(lane.connected()) << "a timed-out connection is dropped";
        // The next transaction must go out on a fresh connection and get its own answer.
        Result<Bytes> again = co_await lane.Do(kPing);
        EXPECT_TRUE(again.ok());
      }
    });
    if (!c.wantOK) {
      EXPECT_EQ(server.connections(), 2);
    }
  }
}

TEST(TxnLane, FailedTransactionsDropTheConnection) {
  struct Case {
    const char* name;
    FakeReply first;  // the answer to the first request; later ones are echoed
    const char* wantError;
  };
  // The second reply field overrides the response's request ID, and the last one makes the server
  // hang up.
  const Case cases[] = {
      {"request ID mismatch", FakeReply{kPing, 12345u}, "request ID mismatch"},
      {"hang-up without an answer", FakeReply{{}, std::nullopt, 0ms, true}, "EOF"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    FakeServer server(io, [&](const FakeRequest& r) {
      // Later connections behave normally, so the second Do shows that the lane recovers by
      // itself.
      return r.conn == 0 ? c.first : FakeReply{r.payload};
    });
    txnLane lane(io.get_executor(), server.addr(), 2s, 32);
    runTest(io, [&]() -> asio::awaitable<void> {
      Result<Bytes> r = co_await lane.Do(kPing);
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r) {
        // An exact match is possible because Do returns these errors as they are; only failures
        // while dialling gain a "dial tcp" prefix.
        EXPECT_EQ(r.error().message(), c.wantError) << c.name;
      }
      EXPECT_FALSE(lane.connected()) << c.name;
      Result<Bytes> again = co_await lane.Do(kPing);
      EXPECT_TRUE(again.ok()) << c.name;
      if (again) {
        EXPECT_EQ(*again, kPing);
      }
    });
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

// A connection the server closed while it sat idle, or one idle past the server's idle
// close, is replaced before the next request goes out: the request is sent once, on a fresh
// connection, and the caller sees no failure. A connection still open is kept.
TEST(TxnLane, IdleConnectionThePeerClosedIsReplacedBeforeUse) {
  struct Case {
    const char* name;
    bool serverCloses;  // after answering the first request
    Duration idleRedial;
    std::chrono::milliseconds idle;  // between the two requests
    int wantConnections;
  };
  const Case cases[] = {
      {"closed by the server", true, 25s, 100ms, 2},
      {"idle past the redial age", false, 150ms, 300ms, 2},
      {"open and young", false, 25s, 100ms, 1},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    FakeServer server(io, [&](const FakeRequest& r) {
      FakeReply reply{r.payload};
      reply.closeAfter = c.serverCloses && r.conn == 0;
      return reply;
    });
    // idleCheck 0: look at the connection before every request.
    txnLane lane(io.get_executor(), server.addr(), 2s, 32, c.idleRedial, Duration::zero());
    runTest(io, [&]() -> asio::awaitable<void> {
      Result<Bytes> first = co_await lane.Do(kPing);
      EXPECT_TRUE(first.ok()) << c.name;
      if (c.serverCloses) {
        EXPECT_TRUE(co_await waitUntil([&] { return server.serverCloses() == 1; })) << c.name;
      }
      co_await sleepFor(c.idle);
      Result<Bytes> second = co_await lane.Do(kPing);
      EXPECT_TRUE(second.ok()) << c.name << ": " << (second ? "" : second.error().message());
    });
    EXPECT_EQ(server.connections(), c.wantConnections) << c.name;
    EXPECT_EQ(server.requests().size(), 2u) << c.name << ": each request went out once";
    EXPECT_EQ(lane.staleDropped(), c.wantConnections - 1) << c.name;
  }
}

TEST(TxnLane, ClosedLaneFailsAtOnceWithoutTouchingTheNetwork) {
  asio::io_context io;
  // The 300 ms delay keeps the first transaction in flight while Close is called.
  FakeServer server(io, [](const FakeRequest& r) { return FakeReply{r.payload, {}, 300ms}; });
  txnLane lane(io.get_executor(), server.addr(), 2s, 32);
  runTest(io, [&]() -> asio::awaitable<void> {
    // Close waits for the transaction in progress, which still gets its answer.
    bool doneDo = false;
    // Spawned rather than awaited, so that Do and Close overlap. The references to locals stay
    // valid because this coroutine goes on to wait for Close, which waits for the lane's lock.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     Result<Bytes> r = co_await lane.Do(kPing);
                     EXPECT_TRUE(r.ok());
                     doneDo = true;
                   },
                   asio::detached);
    // Lets Do take the lock first. If Close got there before it, Do would find the lane closed and
    // fail.
    co_await sleepFor(50ms);
    co_await lane.Close();
    EXPECT_TRUE(doneDo) << "Close returned before the transaction in progress ended";
    EXPECT_FALSE(lane.connected());

    const auto t0 = Clock::now();
    Result<Bytes> r = co_await lane.Do(kPing);
    // ensureConn tests closed_ before dialling. A call that reached the server would take at least
    // its 300 ms delay.
    EXPECT_LT(Clock::now() - t0, 100ms);
    CO_ASSERT(!r.ok());
    EXPECT_TRUE(r.error().is(ErrKind::ClosedConnection));
    EXPECT_EQ(r.error().message(), "use of closed network connection");
    co_await lane.Close();  // a second Close changes nothing
    EXPECT_FALSE((co_await lane.Do(kPing)).ok());
  });
  EXPECT_EQ(server.connections(), 1);
  // Only the first Do was seen by the server; the two after Close stopped inside the lane.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TxnLane, DoControlRetriesSixTimesWithGrowingPauses) {
  asio::io_context io;
  txnLane lane(io.get_executor(), "127.0.0.1:" + std::to_string(refusedPort()), 2s, 32);
  // A known start lets the check at the end show that all six attempts failed before taking an ID.
  detail::setRequestIDCounter(100);
  runTest(io, [&]() -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    Result<Bytes> r = co_await doControl(lane, kPing);
    const auto took = Clock::now() - t0;
    CO_ASSERT(!r.ok());
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
    // A refused loopback connect returns almost at once, so nearly all of the elapsed time is
    // pauses.
    EXPECT_GE(took, 1050ms) << "50+100+150+200+250+300 ms of pauses, the last one included";
    EXPECT_LT(took, 3000ms);
  });
  EXPECT_EQ(nextRequestID(), 101u) << "failed connects take no request ID";
}

TEST(TxnLane, DoControlReturnsTheFirstResponseEvenAnErrorReply) {
  asio::io_context io;
  // Counts requests over all connections, since the retry arrives on a new one.
  int calls = 0;
  FakeServer server(io, [&](const FakeRequest&) {
    ++calls;
    if (calls == 1) return FakeReply{{}, std::nullopt, 0ms, true};  // a transport failure
    return FakeReply{protocol::BuildVPNError("authentication failed")};
  });
  txnLane lane(io.get_executor(), server.addr(), 2s, 32);
  runTest(io, [&]() -> asio::awaitable<void> {
    Result<Bytes> r = co_await doControl(lane, kPing);
    CO_ASSERT(r.ok());
    // The lane hands back the payload without interpreting it, so an error reply ends the retry
    // loop like any other response.
    EXPECT_EQ(*r, protocol::BuildVPNError("authentication failed"));
  });
  EXPECT_EQ(calls, 2) << "retried the hang-up once, never the error reply";
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* addr;
    const char* host;  // null: an error
    const char* port;
  };
  // The double-bracketed form fails because the character after the first ']' is another ']' and
  // not ':'. The unbracketed IPv6 address splits at its last colon, and the host part still
  // contains colons, so it is refused as ambiguous. A zone such as %eth0 is kept as part of the
  // host.
  const Case cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53"},
      {"vpn.example:5353", "vpn.example", "5353"},
      {"[2001:db8::1]:53", "2001:db8::1", "53"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"[[2001:db8::1]]:53", nullptr, nullptr},
      {"2001:db8::1:53", nullptr, nullptr},
      {"host", nullptr, nullptr},
      {"[::1]53", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = splitHostPort(c.addr);
    if (c.host == nullptr) {
      EXPECT_FALSE(r.ok()) << c.addr;
      continue;
    }
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// The address is parsed in dial, before any socket is opened, so no server is needed. The second
// round shows that the failure leaves the lane able to report the same kind of error again.
TEST(TxnLane, DoubleBracketedHostNeverConnects) {
  asio::io_context io;
  txnLane lane(io.get_executor(), "[[::1]]:53", 2s, 32);
  runTest(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      Result<Bytes> r = co_await lane.Do(kPing);
      EXPECT_FALSE(r.ok());
    }
  });
}

}  // namespace
}  // namespace vx::client

namespace vx::client {
namespace {

using namespace testutil;

// A listener that never accepts, with its queue full, so that further connects hang in the
// handshake the way they do against a host that drops packets.
TEST(TxnLane, ConnectGivesUpAfterTenSeconds) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Even with a backlog of 0, Linux queues a finished connection, so the fillers below are needed
  // to use up the room.
  full.listen(0);
  const auto ep = full.local_endpoint();
  // Closes the sockets on every way out of the test.
  struct Fillers {
    std::vector<int> fds;
    ~Fillers() {
      for (int fd : fds) ::close(fd);
    }
  } fillers;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.fds.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);  // done or in progress
  }
  // The 2 s covers only the write and the read. Failing near 10 s instead shows that the connect
  // has its own limit, kConnectTimeout.
  txnLane lane(io.get_executor(), "127.0.0.1:" + std::to_string(ep.port()), 2s, 32);
  const Bytes one{1};
  runTest(
      io,
      [&]() -> asio::awaitable<void> {
        const auto t0 = std::chrono::steady_clock::now();
        Result<Bytes> r = co_await lane.Do(one);
        const auto took = std::chrono::steady_clock::now() - t0;
        CO_ASSERT(!r.ok());
        EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();
        // dial puts the server address in front of the time-out error, so the message names the
        // host that did not answer.
        EXPECT_EQ(r.error().message(), "dial tcp " + ep.address().to_string() + ":" +
                                           std::to_string(ep.port()) + ": i/o timeout");
        EXPECT_GE(took, 9900ms);
        EXPECT_LT(took, 12s);
        EXPECT_FALSE(lane.connected());
      },
      20s);
}

}  // namespace
}  // namespace vx::client
