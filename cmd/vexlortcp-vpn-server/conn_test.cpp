// The connection service over loopback sockets: read failures and what is reported, the
// non-VPN error reply, the deadline, and the slot and counter given back on every way out.
#include "cmd/vexlortcp-vpn-server/conn.h"

#include <gtest/gtest.h>

#include <random>

#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/loopback_test_util.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "cmd/vexlortcp-vpn-server/request_kinds.h"
#include "internal/protocol/bulk.h"
#include "tests/support/time_scale.h"

namespace vx::server {
namespace {

using namespace testutil;

class ConnTest : public LoopbackTest {
 protected:
  // Starts a connection service the way the accept loop does: a permit taken, activeConns
  // raised. Returns the client end.
  tcp::socket& serve(Duration deadline = kConnDeadline) {
    auto [client, server] = socketPair();
    EXPECT_TRUE(slots.tryTake());
    debug.activeConns.fetch_add(1);
    ++started;
    asio::co_spawn(io, handleConn(std::move(server), credentials, *manager, slots, &debug, deadline),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e) << "an exception escaped the connection service";
                     ++ended;
                   });
    return *client;
  }
  bool allEnded(std::chrono::milliseconds limit = 5s) {
    return runUntil([&] { return ended == started; }, limit);
  }
  void expectAllGivenBack() {
    EXPECT_EQ(slots.available(), kSlots);
    EXPECT_EQ(debug.activeConns.load(), 0);
  }

  static constexpr int64_t kSlots = 4;
  ConnSlots slots{kSlots};
  int started = 0;
  int ended = 0;
};

Bytes header(uint32_t id, uint32_t length, uint8_t m0 = 0x55, uint8_t m1 = 0x50) {
  Bytes h{m0, m1};
  for (uint32_t v : {id, uint32_t{0}, length}) {
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(uint8_t(v >> shift));
  }
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReadEndCase {
  const char* name;
  Bytes sent;          // what the client sends before it closes
  bool replied;        // the server answers what was sent
  bool reset;          // close with a reset instead of an orderly close
  const char* report;  // the text after "read: ", or null when nothing is reported
  // The operator's line, after "connection dropped: peer=...: ": null for the ends that are
  // part of a client's life (a cut, a reset), which --log-level info leaves out.
  const char* dropped;
};

class ReadEnd : public ConnTest, public ::testing::WithParamInterface<ReadEndCase> {};

TEST_P(ReadEnd, ReportsOnlyFailuresThatAreNotACleanEnd) {
  const ReadEndCase& c = GetParam();
  debug.enabled = true;
  OperatorLog oplog;
  debug.oplog = &oplog;
  StdoutCapture capture;
  tcp::socket& client = serve();
  const std::string peer = peerText(client.local_endpoint());
  if (!c.sent.empty()) sendRaw(client, c.sent);
  // Unread data would turn the close into a reset: take the reply first.
  if (c.replied) {
    ASSERT_TRUE(readReply(client));
  }
  // The service has asked for the peer's address by then (a reset peer has none).
  runFor(test::scaled(20ms));
  if (c.reset) client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  ASSERT_TRUE(allEnded());
  const std::string out = capture.text();
  if (c.report == nullptr) {
    EXPECT_EQ(debug.errors.load(), 0u);
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
  } else {
    EXPECT_EQ(debug.errors.load(), 1u);
    std::string want = "[ERROR] peer=" + peer + " read: " + c.report + "\n";
    if (c.dropped != nullptr) {
      want += "[INFO] connection dropped: peer=" + peer + ": " + c.dropped + "\n";
    }
    EXPECT_EQ(out, want);
  }
  expectAllGivenBack();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadEnd,
    ::testing::Values(
        ReadEndCase{"nothing_sent", {}, false, false, nullptr, nullptr},
        ReadEndCase{"after_a_whole_frame", concat(header(1, 3), Bytes{1, 2, 3}), true, false,
                    nullptr, nullptr},
        ReadEndCase{"after_a_header_announcing_a_payload", header(1, 10), false, false, nullptr,
                    nullptr},
        ReadEndCase{"inside_a_header", Bytes{0x55, 0x50, 0, 0, 0}, false, false, "unexpected EOF",
                    nullptr},
        ReadEndCase{"inside_a_payload", concat(header(1, 10), Bytes{1, 2, 3}), false, false,
                    "unexpected EOF", nullptr},
        ReadEndCase{"bad_magic", header(1, 0, 'G', 'E'), false, false, "bad request magic",
                    "bad request magic"},
        ReadEndCase{"payload_too_large", header(1, 2097153), false, false,
                    "handshake payload too large", "handshake payload too large"},
        ReadEndCase{"reset_by_peer", {}, false, true, "Connection reset by peer", nullptr}),
    [](const ::testing::TestParamInfo<ReadEndCase>& i) { return std::string(i.param.name); });

TEST_F(ConnTest, NonVPNPayloadsGetTheFixedReplyUnderTheirOwnRequestID) {
  tcp::socket& client = serve();
  const Bytes expected = errorReply("this binary accepts VexlorTCP VPN packet commands only");
  ASSERT_EQ(expected.size(), 55u);
  const std::vector<std::pair<uint32_t, Bytes>> requests = {
      {0, {}},
      {0xFFFFFFFF, bytesOf("GET / HTTP/1.1\r\n\r\n")},
      {7, {0x2F}},
      {8, {0x34, 0x00}},
      {9, {0x7F}},
      {10, {0x40}},
  };
  for (const auto& [id, payload] : requests) {
    send(client, id, payload, /*reserved=*/id);
    std::optional<protocol::ResponseFrame> r = readReply(client);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->requestID, id);
    EXPECT_EQ(r->payload, expected) << id;
  }
  // The connection is still served: a VPN command on it reaches the dispatch.
  Bytes close{0x33};
  close.resize(17, 0xAB);
  send(client, 11, close);
  std::optional<protocol::ResponseFrame> r = readReply(client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, Bytes{0x44});
  EXPECT_EQ(debug.errors.load(), 0u);
}

// Payloads longer than any message of their kind are read through and dropped, never held:
// each still gets exactly the reply the dispatch gives that payload, and the connection
// goes on. At the bound itself the payload reaches the dispatch. With bulk mode on (the
// manager's default) the batch requests are kinds of their own; a PULL BATCH's reply
// depends on the session it names, one that asked for bulk mode or none.
TEST_F(ConnTest, PayloadsTooLongForTheirKindGetTheDispatchsReply) {
  ASSERT_TRUE(manager->bulk);
  protocol::VPNSessionID bulkSid{};
  bulkSid[0] = 0x5B;
  auto bulkSession = manager->addOrGet(bulkSid, IPAddr::v4(10, 123, 0, 9),
                                       *IPAddr::parse("fd7a:5665:786c:6f72::9"), 1280);
  ASSERT_TRUE(bulkSession);
  (*bulkSession)->allowBulk();
  tcp::socket& client = serve();
  std::mt19937 rng(7);
  uint32_t id = 20;
  // Every kind of the table (a new one is covered by its row), the batch kinds also naming
  // the session that asked for bulk mode, and a byte that begins no request.
  struct Case {
    uint8_t first;
    bool namesBulkSession;
    std::string name;
  };
  std::vector<Case> cases;
  for (const RequestKind& k : allRequestKinds()) {
    cases.push_back({k.first, false, k.name});
    if (k.extension == Extension::bulk) cases.push_back({k.first, true, k.name});
  }
  cases.push_back({0x7F, false, "0x7F"});
  const RequestKinds& kinds = RequestKinds::forServer(manager->bulk);
  for (const auto& [kind, namesBulk, name] : cases) {
    const size_t bound = kinds.payloadLimit(kind);
    for (size_t length : {bound, bound + 1, bound + 1000, size_t{2097152}}) {
      if (length == 0 || length > 2097152) continue;
      SCOPED_TRACE(name + (namesBulk ? " (bulk session)" : "") + " of " +
                   std::to_string(length) + " bytes");
      auto payload = std::make_shared<Bytes>(length);
      for (uint8_t& b : *payload) b = static_cast<uint8_t>(rng());
      (*payload)[0] = kind;
      if (namesBulk) std::copy(bulkSid.begin(), bulkSid.end(), payload->begin() + 1);
      if (kind == protocol::kCmdPullBatch && length == protocol::kPullBatchSize) {
        (*payload)[25] = 0x01;  // a budget that is not zero: the request is well formed
      }
      // What the kind's handler answers the whole payload, read and held.
      Bytes want;
      if (const RequestKind* k = kinds.find(kind)) {
        const Request request{.payload = *payload, .credentials = credentials, .manager = *manager};
        std::optional<Reply> direct = k->answerNow(request);
        if (!direct) {
          asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            direct = co_await k->answerLater(request);
          }, asio::detached);
          ASSERT_TRUE(runUntil([&] { return direct.has_value(); }));
        }
        want = direct->payload;
      } else {
        want = errorReply("this binary accepts VexlorTCP VPN packet commands only");
      }
      // Sent while the server reads: a frame of 2 MiB does not fit in the socket's buffers.
      auto frame = std::make_shared<Bytes>(header(++id, static_cast<uint32_t>(length)));
      for (uint8_t b : *payload) frame->push_back(b ^ protocol::kScrambleByte);
      asio::async_write(client, asio::buffer(*frame), [frame](std::error_code, size_t) {});
      std::optional<protocol::ResponseFrame> r = readReply(client);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->requestID, id);
      EXPECT_EQ(r->payload, want);
    }
  }
  EXPECT_EQ(debug.errors.load(), 0u);
}

// Request payloads are held within the budget: a connection whose payload does not fit
// waits, reading nothing more, until another connection's request is done with.
TEST_F(ConnTest, APayloadBeyondTheBudgetWaitsForRoom) {
  RequestBudget budget(1000);
  auto start = [&] {
    auto [client, server] = socketPair();
    EXPECT_TRUE(slots.tryTake());
    debug.activeConns.fetch_add(1);
    ++started;
    asio::co_spawn(io, handleConn(std::move(server), credentials, *manager, slots, &debug,
                                  kConnDeadline, &budget),
                   [this](std::exception_ptr) { ++ended; });
    return client;
  };
  tcp::socket* a = start();
  tcp::socket* b = start();
  Bytes pushA(800, 0x11), pushB(600, 0x22);  // PUSH-shaped: both get a parse error reply
  pushA[0] = pushB[0] = protocol::kCmdPush;
  Bytes partA = header(1, 800);
  for (size_t i = 0; i < 400; ++i) partA.push_back(pushA[i] ^ protocol::kScrambleByte);
  sendRaw(*a, partA);
  runFor(50ms);
  EXPECT_EQ(budget.held(), 800u);
  send(*b, 2, pushB);
  EXPECT_FALSE(readReply(*b, 200ms)) << "b was served beyond the budget";
  EXPECT_EQ(budget.held(), 800u);
  Bytes restA;
  for (size_t i = 400; i < 800; ++i) restA.push_back(pushA[i] ^ protocol::kScrambleByte);
  sendRaw(*a, restA);
  auto ra = readReply(*a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->requestID, 1u);
  auto rb = readReply(*b);
  ASSERT_TRUE(rb) << "b was not served once a's request was done";
  EXPECT_EQ(rb->requestID, 2u);
  runFor(20ms);
  EXPECT_EQ(budget.held(), 0u);
  a->close();
  b->close();
  ASSERT_TRUE(allEnded());
  expectAllGivenBack();
}

// A client that sends requests before their predecessors are answered: every request is
// answered once and in order, also the one whose second half comes later.
TEST_F(ConnTest, RequestsSentAheadAreAnsweredInOrder) {
  tcp::socket& client = serve();
  const Bytes expected = errorReply("this binary accepts VexlorTCP VPN packet commands only");
  Bytes burst;
  for (uint32_t id = 1; id <= 5; ++id) burst = concat(burst, header(id, 0));
  const Bytes sixth = header(6, 0);
  burst.insert(burst.end(), sixth.begin(), sixth.begin() + 5);
  sendRaw(client, burst);
  runFor(20ms);
  sendRaw(client, Bytes(sixth.begin() + 5, sixth.end()));
  for (uint32_t id = 1; id <= 6; ++id) {
    std::optional<protocol::ResponseFrame> r = readReply(client);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->requestID, id);
    EXPECT_EQ(r->payload, expected) << id;
  }
  EXPECT_EQ(debug.errors.load(), 0u);
}

// Reported under --debug as ever; for the operator's lines the idle close is no failure.
TEST_F(ConnTest, IdleConnectionIsClosedAtTheDeadlineAndReported) {
  debug.enabled = true;
  OperatorLog oplog;
  debug.oplog = &oplog;
  StdoutCapture capture;
  tcp::socket& client = serve(150ms);
  const std::string peer = peerText(client.local_endpoint());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByServer(client, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  ASSERT_TRUE(allEnded());
  EXPECT_EQ(capture.text(), "[ERROR] peer=" + peer + " read: i/o timeout\n");
  EXPECT_EQ(debug.errors.load(), 1u);
  expectAllGivenBack();
}

TEST_F(ConnTest, DeadlineRestartsAfterEveryResponse) {
  tcp::socket& client = serve(600ms);
  // Well past one deadline in total, but never 600 ms without a response.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    runFor(100ms);
    send(client, uint32_t(i), {});
    ASSERT_TRUE(readReply(client, 1s)) << "request " << i << " after "
                                       << (std::chrono::steady_clock::now() - t0).count() << "ns";
  }
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(debug.errors.load(), 0u);
}

TEST_F(ConnTest, DeadlineCoversAPullThatWaitsTooLong) {
  makeManager(65535, 2s);  // the poll wait outlasts the deadline
  protocol::VPNSessionID sid{};
  sid[0] = 0x42;
  ASSERT_TRUE(manager->addOrGet(sid, IPAddr::v4(10, 123, 0, 2),
                                *IPAddr::parse("fd7a:5665:786c:6f72::2"), 1280));
  tcp::socket& client = serve(200ms);
  Bytes pull{0x32};
  pull.insert(pull.end(), sid.begin(), sid.end());
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x05, 0xDC}) pull.push_back(b);
  send(client, 1, pull);
  // The pull returns EMPTY after 2 s; by then the deadline has passed, so no reply goes out
  // and the connection ends. A failed reply write is not reported.
  EXPECT_TRUE(closedByServer(client, 5s));
  ASSERT_TRUE(allEnded());
  EXPECT_EQ(debug.errors.load(), 0u);
  expectAllGivenBack();
}

TEST_F(ConnTest, EverySlotComesBackAfterManyBadConnections) {
  for (int round = 0; round < 3; ++round) {
    std::vector<tcp::socket*> clients;
    for (int64_t i = 0; i < kSlots; ++i) clients.push_back(&serve());
    EXPECT_FALSE(slots.tryTake()) << "all permits are in use";
    sendRaw(*clients[0], header(1, 0, 'X', 'Y'));
    sendRaw(*clients[1], Bytes{0x55});
    sendRaw(*clients[2], header(1, 100));
    for (tcp::socket* c : clients) c->close();
    ASSERT_TRUE(allEnded());
    expectAllGivenBack();
  }
}

TEST(ConnSlots, TryTakeNeverGoesBelowZero) {
  ConnSlots none(0);
  EXPECT_FALSE(none.tryTake());
  ConnSlots two(2);
  EXPECT_TRUE(two.tryTake());
  EXPECT_TRUE(two.tryTake());
  EXPECT_FALSE(two.tryTake());
  two.release();
  EXPECT_TRUE(two.tryTake());
  EXPECT_EQ(two.available(), 0);
}

}  // namespace
}  // namespace vx::server
