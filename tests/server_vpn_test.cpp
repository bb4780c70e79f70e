// The server program in mock-echo mode, driven over loopback TCP: OPEN and its token check,
// packets echoed through fragments and pieces, long polls, CLOSE ending a waiting PULL, the
// non-VPN error reply and broken frames.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

const IPv4Bytes kPublicV4{192, 0, 2, 1};
const IPv6Bytes kPublicV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A session's own client addresses: each test gets addresses of its own.
IPv4Bytes v4For(uint8_t n) { return {10, 123, 1, n}; }
// Only the last two bytes change, so v6For(7) is the common client address ending in 1, 7. The
// number matches the one v4For takes.
IPv6Bytes v6For(uint8_t n) {
  IPv6Bytes a = kClientV6;
  a[14] = 1;
  a[15] = n;
  return a;
}

class ServerVpn : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--mock-echo", kTestTokenArg, "--host=127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = startServer(args);
    ASSERT_TRUE(server) << "server did not start";
  }
  std::unique_ptr<VpnTestClient> connect() {
    auto c = VpnTestClient::connect("127.0.0.1", server.port);
    EXPECT_TRUE(c);
    return c;
  }
  // Opens a session with addresses numbered n; asserts OPENED.
  void open(VpnTestClient& c, const SessionID& sid, uint8_t n) {
    auto r = c.call(1, openMsg(sid, kTestToken, v4For(n), v6For(n)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(openedLimit(*r)) << r->errorText();
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server.proc->stderrText(), "") << "nothing on stderr while serving";
    }
  }

  // Filled by start(), or directly by a test that needs another host setting.
  RunningServer server;
};

struct TokenCase {
  const char* name;
  std::string token;
  bool accepted;
};

// The fixture is already a test class, so only the parameter interface is added. Deriving from
// TestWithParam would bring in a second test base.
class OpenToken : public ServerVpn, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(OpenToken, OnlyTheExactTokenOpensASession) {
  start();
  auto c = connect();
  ASSERT_TRUE(c);
  // The four bytes of the ID all differ, so an echo with swapped or lost bytes would not match.
  auto r = c->call(0xA0B0C0D0, openMsg(newSessionID(), GetParam().token));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 0xA0B0C0D0u);
  if (GetParam().accepted) {
    // With no --chunk-max given, the limit reported is the default, 65535.
    EXPECT_EQ(openedLimit(*r), 65535);
  } else {
    EXPECT_EQ(r->errorText(), "authentication failed");
    // One byte ahead of the 21 characters of the error text.
    EXPECT_EQ(r->payload.size(), 22u);
  }
  // Refused or not, the connection stays open for the next request.
  auto again = c->call(2, openMsg(newSessionID(), kTestToken, v4For(200), v6For(200)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(openedLimit(*again));
}

// A string copy of the token, so that the rows below can cut and extend it.
const std::string kToken(kTestToken);

// The wrong tokens are near misses: one byte too short, one too long, and the right length with a
// different end. A comparison that stopped at the shorter length or before the last byte would let
// one through. The changed last byte relies on the real token not ending in '#'.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenToken,
    ::testing::Values(TokenCase{"exact", kToken, true},
                      TokenCase{"one_shorter", kToken.substr(0, kToken.size() - 1), false},
                      TokenCase{"one_longer", kToken + "x", false},
                      TokenCase{"last_byte_differs", kToken.substr(0, kToken.size() - 1) + "#", false},
                      TokenCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

struct EchoCase {
  const char* name;
  bool ipv6;
};

class Echo : public ServerVpn, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, PacketUploadedInFragmentsComesBackInPieces) {
  // The short poll wait matters at the end, where two pulls find nothing and each lasts that long.
  start({"--poll-wait=200ms"});
  // Three connections use one session. It is found by the ID in each message, not by the
  // connection that opened it.
  auto control = connect(), up = connect(), down = connect();
  ASSERT_TRUE(control && up && down);
  const SessionID sid = newSessionID();
  open(*control, sid, 1);
  const Bytes packet = GetParam().ipv6 ? ipv6Packet(v6For(1), kPublicV6, 1200)
                                       : ipv4Packet(v4For(1), kPublicV4, 1200);

  // Three fragments on the upload connection: 500, 500, 200 bytes.
  uint32_t id = 10;
  for (uint16_t off : {0, 500, 1000}) {
    // The last fragment is the rest: 1200 less 1000 leaves 200.
    const uint16_t n = off == 1000 ? 200 : 500;
    const Bytes frag(packet.begin() + off, packet.begin() + off + n);
    auto r = up->call(id, pushMsg(sid, 0, off, 1200, frag));
    ASSERT_TRUE(r);
    // Compares first and then counts up, so the next request has a new ID.
    EXPECT_EQ(r->requestID, id++);
    auto a = ackOf(*r);
    ASSERT_TRUE(a) << r->errorText();
    EXPECT_EQ(a->seq, 0u);
    // The count accepted is a running total for the packet, not the size of this fragment: 500,
    // then 1000, then 1200.
    EXPECT_EQ(a->accepted, off + n);
  }

  // Pieces of at most 700 bytes on the download connection.
  Bytes joined;
  while (joined.size() < packet.size()) {
    // The bytes joined so far are the offset to ask for next. With full pieces there are two
    // pulls, 700 bytes from offset 0 and 500 from offset 700.
    auto r = down->call(id, pullMsg(sid, 0xFFFFFFFF, 0, uint16_t(joined.size()), 700));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->requestID, id++);
    auto d = dataOf(*r);
    ASSERT_TRUE(d) << r->errorText();
    EXPECT_EQ(d->seq, 0u);
    EXPECT_EQ(d->offset, joined.size());
    EXPECT_EQ(d->total, 1200);
    EXPECT_LE(d->piece.size(), 700u);
    joined.insert(joined.end(), d->piece.begin(), d->piece.end());
  }
  EXPECT_EQ(joined, packet);

  // Acknowledging packet 0 and asking for packet 1: nothing more was sent.
  auto r = down->call(id, pullMsg(sid, 0, 1, 0, 700));
  ASSERT_TRUE(r);
  EXPECT_TRUE(isEmptyReply(*r));
  // The acknowledged packet is gone from the queue: asking for it again waits and ends EMPTY.
  r = down->call(id, pullMsg(sid, 0xFFFFFFFF, 0, 0, 700));
  ASSERT_TRUE(r);
  EXPECT_TRUE(isEmptyReply(*r));
}

INSTANTIATE_TEST_SUITE_P(Table, Echo,
                         ::testing::Values(EchoCase{"ipv4", false}, EchoCase{"ipv6", true}),
                         [](const ::testing::TestParamInfo<EchoCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ServerVpn, SessionsSeeOnlyTheirOwnPackets) {
  start({"--poll-wait=200ms"});
  auto a = connect(), b = connect();
  ASSERT_TRUE(a && b);
  const SessionID sa = newSessionID(), sb = newSessionID();
  open(*a, sa, 1);
  open(*b, sb, 2);
  // The two packets differ in source and in length, so a mix-up of the sessions shows in the
  // comparison.
  const Bytes pa = ipv4Packet(v4For(1), kPublicV4, 100);
  const Bytes pb = ipv4Packet(v4For(2), kPublicV4, 120);
  auto acka = a->call(2, pushMsg(sa, 0, 0, 100, pa));
  auto ackb = b->call(2, pushMsg(sb, 0, 0, 120, pb));
  ASSERT_TRUE(acka && ackOf(*acka));
  ASSERT_TRUE(ackb && ackOf(*ackb));
  auto ra = a->call(3, pullMsg(sa, 0xFFFFFFFF, 0, 0, 1500));
  auto rb = b->call(3, pullMsg(sb, 0xFFFFFFFF, 0, 0, 1500));
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(dataOf(*ra) && dataOf(*rb));
  EXPECT_EQ(dataOf(*ra)->piece, pa);
  EXPECT_EQ(dataOf(*rb)->piece, pb);
  // A packet claiming another session's address is refused.
  auto forged = a->call(4, pushMsg(sa, 1, 0, 100, ipv4Packet(v4For(2), kPublicV4, 100)));
  ASSERT_TRUE(forged);
  // The address named is v4For(2), which belongs to session b.
  EXPECT_EQ(forged->errorText(), "source 10.123.1.2 does not match session address");
}

TEST_F(ServerVpn, LongPollIsWokenByAPacket) {
  // Much longer than the three seconds allowed below, so a reply in time can only come from the
  // wake-up.
  start({"--poll-wait=10s"});
  auto control = connect(), up = connect(), down = connect();
  ASSERT_TRUE(control && up && down);
  const SessionID sid = newSessionID();
  open(*control, sid, 3);
  // Sent without waiting for the reply, so the test is free to push on the other connection while
  // this pull is held.
  ASSERT_TRUE(down->sendRequest(40, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500)));
  std::this_thread::sleep_for(200ms);  // the pull is waiting now

  const auto t0 = std::chrono::steady_clock::now();
  const Bytes packet = ipv4Packet(v4For(3), kPublicV4, 300);
  auto pushed = up->call(41, pushMsg(sid, 0, 0, 300, packet));
  ASSERT_TRUE(pushed && ackOf(*pushed));
  auto r = down->readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "woken, not timed out";
  // The reply carries the ID of the pull sent before the push.
  EXPECT_EQ(r->requestID, 40u);
  ASSERT_TRUE(dataOf(*r));
  EXPECT_EQ(dataOf(*r)->piece, packet);
}

TEST_F(ServerVpn, LongPollEndsEmptyAfterThePollWait) {
  start({"--poll-wait=300ms"});
  auto c = connect();
  ASSERT_TRUE(c);
  const SessionID sid = newSessionID();
  open(*c, sid, 4);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->call(5, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_TRUE(isEmptyReply(*r));
  // Twenty milliseconds below the poll wait, to leave room for timer differences. The upper bound
  // is wide so that a slow machine still passes.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ServerVpn, CloseOnOneConnectionEndsAPullWaitingOnAnother) {
  start({"--poll-wait=10s"});
  auto control = connect(), down = connect(), up = connect();
  ASSERT_TRUE(control && down && up);
  const SessionID sid = newSessionID();
  open(*control, sid, 5);
  // This pull has to be waiting before CLOSE is sent. If it came after, it would get the
  // unknown-session error instead.
  ASSERT_TRUE(down->sendRequest(60, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500)));
  std::this_thread::sleep_for(200ms);

  const auto t0 = std::chrono::steady_clock::now();
  auto closed = control->call(61, closeMsg(sid));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(isClosedReply(*closed));
  auto r = down->readResponse(5s);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r->requestID, 60u);
  // The pull caught waiting gets its own error text, different from the one for requests that come
  // after the close.
  EXPECT_EQ(r->errorText(), "use of closed network connection");

  // Checks the connection whose pull was cut off and one that had been idle: both stay open and
  // both learn that the session is gone.
  for (auto* c : {down.get(), up.get()}) {
    auto later = c->call(62, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->errorText(), "unknown VPN session");
  }
  // Twenty bytes are just an IPv4 header, a complete packet, so the error is about the session and
  // not the packet.
  auto push = up->call(63, pushMsg(sid, 0, 0, 20, ipv4Packet(v4For(5), kPublicV4, 20)));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->errorText(), "unknown VPN session");
  // CLOSE again for the gone session still gets CLOSED.
  auto again = control->call(64, closeMsg(sid));
  ASSERT_TRUE(again);
  EXPECT_TRUE(isClosedReply(*again));
}

TEST_F(ServerVpn, NonVPNPayloadsGetTheFixedReplyAndTheConnectionStaysOpen) {
  start();
  auto c = connect();
  ASSERT_TRUE(c);
  const std::string text = "this binary accepts VexlorTCP VPN packet commands only";
  // The IDs include both ends of the 32-bit range, and the payloads run from empty through single
  // bytes to text.
  const std::vector<std::pair<uint32_t, Bytes>> requests = {
      {0, {}},
      {0xFFFFFFFF, Bytes{'G', 'E', 'T', ' ', '/'}},
      {12345, Bytes{0x2F}},
      {12346, Bytes{0x34}},
      {12347, Bytes{0x7F, 'x'}},
  };
  for (const auto& [id, payload] : requests) {
    // The reserved field is filled with a nonzero value to show that it does not change the
    // answer.
    ASSERT_TRUE(c->sendRequest(id, payload, /*reserved=*/0xDEADBEEF));
    auto r = c->readResponse();
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->requestID, id);
    // One byte ahead of the 54 characters of the text.
    EXPECT_EQ(r->payload.size(), 55u);
    EXPECT_EQ(r->errorText(), text);
  }
  // A real OPEN on the same connection shows that the earlier replies left it in step.
  auto r = c->call(9, openMsg(newSessionID(), kTestToken, v4For(6), v6For(6)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(openedLimit(*r));
}

// Raw bytes sent as they are, past the client's own framing.
struct BrokenFrameCase {
  const char* name;
  Bytes bytes;
};

class BrokenFrame : public ServerVpn, public ::testing::WithParamInterface<BrokenFrameCase> {};

TEST_P(BrokenFrame, EndsTheConnectionWithoutAReply) {
  start();
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendRaw(GetParam().bytes));
  EXPECT_TRUE(c->closedByPeer(5s));
  // The server goes on serving others.
  auto other = connect();
  ASSERT_TRUE(other);
  // An empty request is no VPN command, so an error reply is the sign that this new connection is
  // served.
  auto r = other->call(1, Bytes{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isError());
}

// Each row is 14 bytes, a whole frame header, so the server has enough to judge it and is not left
// waiting for more. The last four bytes hold the payload length: 0x00200001 is 2,097,153, one more
// than the largest payload read in the next test.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFrame,
    ::testing::Values(
        BrokenFrameCase{"bad_magic", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
        BrokenFrameCase{"response_magic", Bytes{0x4F, 0x4B, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 2,097,153 announced: refused before any payload byte is read.
        BrokenFrameCase{"payload_too_large", Bytes{0x55, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x20, 0, 1}}),
    [](const ::testing::TestParamInfo<BrokenFrameCase>& i) { return std::string(i.param.name); });

TEST_F(ServerVpn, LargestFrameIsReadAndAnswered) {
  start();
  auto c = connect();
  ASSERT_TRUE(c);
  // A payload of exactly the frame limit is read whole; it is no VPN command.
  const Bytes big(2097152, 'z');
  auto r = c->call(3, big, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 3u);
  // The same length as the fixed reply to other payloads that are no VPN command.
  EXPECT_EQ(r->payload.size(), 55u);
}

TEST_F(ServerVpn, IPv6ClientAgainstTheDefaultWildcardHost) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
  server = startServer({"--mock-echo", kTestTokenArg, "--poll-wait=200ms"});
  ASSERT_TRUE(server);
  auto v6 = VpnTestClient::connect("::1", server.port);
  auto v4 = VpnTestClient::connect("127.0.0.1", server.port);
  ASSERT_TRUE(v6 && v4);
  const SessionID sid = newSessionID();
  open(*v6, sid, 7);
  // One session used over both address families.
  const Bytes packet = ipv6Packet(v6For(7), kPublicV6, 200);
  auto pushed = v6->call(2, pushMsg(sid, 0, 0, 200, packet));
  ASSERT_TRUE(pushed && ackOf(*pushed));
  auto r = v4->call(3, pullMsg(sid, 0xFFFFFFFF, 0, 0, 1500));
  ASSERT_TRUE(r && dataOf(*r));
  EXPECT_EQ(dataOf(*r)->piece, packet);
}

}  // namespace
}  // namespace vx::testing
