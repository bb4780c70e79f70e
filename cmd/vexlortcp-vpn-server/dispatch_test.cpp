// The command dispatch over loopback sockets against a real session manager in mock-echo
// mode: what each request is answered with, under its own request ID.
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "cmd/vexlortcp-vpn-server/loopback_test_util.h"
#include "internal/tls/test_certs.h"
#include "internal/tls/tls.h"

namespace vx::server {
namespace {

using namespace testutil;
using protocol::VPNSessionID;

const std::array<uint8_t, 4> kV4{10, 123, 0, 2};
const std::array<uint8_t, 16> kV6{0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72,
                                  0,    0,    0,    0,    0,    0,    0,    2};

// Multi-byte fields go out high byte first: 1400 becomes 0x05 0x78.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

// Requests written out by their layouts.
Bytes openMsg(const VPNSessionID& sid, std::string_view token,
              const std::array<uint8_t, 4>& v4 = kV4, uint16_t mtu = 1280) {
  // Without the token the message is 1 + 16 + 2 + 4 + 16 + 2 = 41 bytes, and the token length
  // field sits at bytes 17 and 18. The malformed OPEN cases rely on both numbers.
  Bytes b{0x30};
  b.insert(b.end(), sid.begin(), sid.end());
  put16(b, static_cast<uint16_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  b.insert(b.end(), v4.begin(), v4.end());
  b.insert(b.end(), kV6.begin(), kV6.end());
  put16(b, mtu);
  return b;
}
Bytes pushMsg(const VPNSessionID& sid, uint32_t seq, uint16_t offset, uint16_t total,
              const Bytes& fragment) {
  // The fixed part is 1 + 16 + 4 + 2 + 2 = 25 bytes, so cutting a PUSH to 25 leaves it without a
  // fragment.
  Bytes b{0x31};
  b.insert(b.end(), sid.begin(), sid.end());
  put32(b, seq);
  put16(b, offset);
  put16(b, total);
  b.insert(b.end(), fragment.begin(), fragment.end());
  return b;
}
Bytes pullMsg(const VPNSessionID& sid, uint32_t ack, uint32_t seq, uint16_t offset, uint16_t limit) {
  // Always 1 + 16 + 4 + 4 + 2 + 2 = 29 bytes; the refusal cases try 28 and 30.
  Bytes b{0x32};
  b.insert(b.end(), sid.begin(), sid.end());
  put32(b, ack);
  put32(b, seq);
  put16(b, offset);
  put16(b, limit);
  return b;
}
Bytes closeMsg(const VPNSessionID& sid) {
  Bytes b{0x33};
  b.insert(b.end(), sid.begin(), sid.end());
  return b;
}

// An IPv4 packet of n bytes from the session's address to a public destination.
Bytes packet(size_t n, uint8_t fill = 0) {
  // n must be at least 20, because the destination address is written to bytes 16 to 19. The total
  // length goes to bytes 2 and 3, so 300 gives 0x01 0x2C. Different fill values make packets of
  // one size distinguishable; the checksum stays zero.
  Bytes p(n);
  p[0] = 0x45;
  p[2] = uint8_t(n >> 8);
  p[3] = uint8_t(n);
  const uint8_t src[4] = {10, 123, 0, 2}, dst[4] = {192, 0, 2, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  for (size_t i = 20; i < n; ++i) p[i] = static_cast<uint8_t>(i + fill);
  return p;
}

// Consecutive bytes from the given start: 1 gives 1 to 16 and 9 gives 9 to 24, so the two IDs
// overlap in values but differ at every position.
VPNSessionID sidWith(uint8_t first) {
  VPNSessionID s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

Bytes opened(uint16_t limit) { return Bytes{0x40, uint8_t(limit >> 8), uint8_t(limit)}; }
Bytes ack(uint32_t seq, uint16_t accepted) {
  Bytes b{0x41};
  put32(b, seq);
  put16(b, accepted);
  return b;
}

// Outcome of a request started in the background. The test and the coroutine share ownership, so
// neither can leave the other with a dangling record.
struct Pending {
  bool done = false;
  Error err;
};

asio::awaitable<void> dispatchInto(Conn& conn, uint32_t id, Bytes payload,
                                   const CredentialStore& credentials, vpnManager& m,
                                   std::shared_ptr<Pending> out) {
  const protocol::RequestFrame frame{id, 0, std::move(payload)};
  out->err = co_await conn.answer(frame, credentials, m);
  out->done = true;
}

class DispatchTest : public LoopbackTest {
 protected:
  std::shared_ptr<Pending> start(Conn& conn, uint32_t id, Bytes payload) {
    auto p = std::make_shared<Pending>();
    asio::co_spawn(io, dispatchInto(conn, id, std::move(payload), credentials, *manager, p),
                   asio::detached);
    return p;
  }
  // A PULL for packet 0 of session 1, given time to start waiting: nothing is queued yet.
  std::shared_ptr<Pending> waitingPull(Conn& conn, uint32_t id, uint16_t limit = 1500) {
    auto p = start(conn, id, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, limit));
    runFor(50ms);
    return p;
  }

  // One request through the connection and its handler; the reply payload read on the
  // client end.
  Bytes exchange(tcp::socket& client, Conn& conn, uint32_t id, Bytes payload) {
    auto p = start(conn, id, std::move(payload));
    EXPECT_TRUE(runUntil([&] { return p->done; })) << "the request was not answered";
    EXPECT_FALSE(p->err) << p->err.message();
    std::optional<protocol::ResponseFrame> r = readReply(client);
    if (!r) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(r->requestID, id);
    return r->payload;
  }

  // A session opened on its own connection.
  void open(const VPNSessionID& sid) {
    // The session belongs to the manager in place at this moment, so tests that want other limits
    // call makeManager before open.
    auto [client, conn] = connPair();
    ASSERT_EQ(exchange(*client, *conn, 1, openMsg(sid, kToken)),
              opened(static_cast<uint16_t>(manager->maxChunk)));
  }
};

struct OpenCase {
  const char* name;
  Bytes payload;
  Bytes reply;
};

class OpenReply : public DispatchTest, public ::testing::WithParamInterface<OpenCase> {};

// The four bytes of the request ID all differ, so an ID echoed in the wrong byte order would not
// match.
TEST_P(OpenReply, AnswersWithTheExpectedReply) {
  auto [client, conn] = connPair();
  EXPECT_EQ(exchange(*client, *conn, 0x01020304, GetParam().payload), GetParam().reply);
}

Bytes truncatedOpen() {
  // An empty token gives the shortest valid OPEN of 41 bytes; dropping one byte goes just below
  // that minimum.
  Bytes b = openMsg(sidWith(1), "");
  b.pop_back();  // 40 bytes
  return b;
}
Bytes openWithWrongLengthField() {
  Bytes b = openMsg(sidWith(1), "x");  // 42 bytes
  // Clears the token length, so the field announces 41 bytes in total while the message has 42.
  b[17] = 0;
  b[18] = 0;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenReply,
    ::testing::Values(
        OpenCase{"right_token", openMsg(sidWith(1), kToken), opened(65535)},
        OpenCase{"one_byte_shorter", openMsg(sidWith(1), "s3cret-toke"), errorReply("authentication failed")},
        OpenCase{"one_byte_longer", openMsg(sidWith(1), "s3cret-tokenX"), errorReply("authentication failed")},
        OpenCase{"last_byte_differs", openMsg(sidWith(1), "s3cret-tokeN"), errorReply("authentication failed")},
        OpenCase{"first_byte_differs", openMsg(sidWith(1), "S3cret-token"), errorReply("authentication failed")},
        OpenCase{"empty_token", openMsg(sidWith(1), ""), errorReply("authentication failed")},
        // A message that does not parse gets the parser's text, whatever its token.
        OpenCase{"too_short", truncatedOpen(), errorReply("bad VPN OPEN")},
        OpenCase{"length_field_wrong", openWithWrongLengthField(), errorReply("bad VPN OPEN length")},
        // The token is checked before the registry sees the addresses.
        OpenCase{"bad_token_and_bad_address", openMsg(sidWith(1), "nope", {10, 124, 0, 2}),
                 errorReply("authentication failed")},
        OpenCase{"registry_refuses_address", openMsg(sidWith(1), kToken, {10, 124, 0, 2}),
                 errorReply("client IPv4 outside VexlorTCP subnet")},
        OpenCase{"registry_refuses_mtu", openMsg(sidWith(1), kToken, kV4, 575),
                 errorReply("invalid client MTU")}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST_F(DispatchTest, OpenedCarriesTheChunkLimit) {
  // The limit travels in two bytes: 1000 must arrive as 0x03 0xE8, and 65535 is the largest value
  // that fits.
  for (int64_t chunk : {int64_t{32}, int64_t{1000}, int64_t{65535}}) {
    makeManager(chunk);
    auto [client, conn] = connPair();
    EXPECT_EQ(exchange(*client, *conn, 9, openMsg(sidWith(1), kToken)), opened(uint16_t(chunk)));
  }
}

TEST_F(DispatchTest, RepeatedOpenFindsTheSameSession) {
  auto [client, conn] = connPair();
  EXPECT_EQ(exchange(*client, *conn, 1, openMsg(sidWith(1), kToken)), opened(65535));
  EXPECT_EQ(exchange(*client, *conn, 2, openMsg(sidWith(1), kToken)), opened(65535));
  // Two OPENED replies alone would not show whether a second session was made; the gauge does.
  EXPECT_EQ(debug.activeSessions.load(), 1);
}

struct RefusalCase {
  const char* name;
  Bytes payload;
  Bytes reply;
};

class Refusal : public DispatchTest, public ::testing::WithParamInterface<RefusalCase> {};

// Session 1 is open; session 9 is not.
TEST_P(Refusal, AnswersWithTheExpectedReply) {
  // Opens session 1 on a connection of its own, so the refused request is the first one on its
  // connection.
  open(sidWith(1));
  auto [client, conn] = connPair();
  EXPECT_EQ(exchange(*client, *conn, 0xFFFFFFFF, GetParam().payload), GetParam().reply);
  EXPECT_TRUE(manager->get(sidWith(1))) << "a refused request must not end the session";
}

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes longer(Bytes b) {
  b.push_back(0);
  return b;
}

// Two cases need their numbers. An offset of 10 plus 11 bytes ends at 21, one past the total of
// 20. The 19-byte packet is complete with its only fragment, so it gets through the sequence and
// bounds checks and is refused only for being shorter than the 20-byte IPv4 header.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalCase{"push_unknown_session", pushMsg(sidWith(9), 0, 0, 20, packet(20)),
                    errorReply("unknown VPN session")},
        RefusalCase{"pull_unknown_session", pullMsg(sidWith(9), 0xFFFFFFFF, 0, 0, 100),
                    errorReply("unknown VPN session")},
        RefusalCase{"close_unknown_session", closeMsg(sidWith(9)), Bytes{0x44}},
        RefusalCase{"push_without_fragment", cut(pushMsg(sidWith(1), 0, 0, 20, packet(20)), 25),
                    errorReply("bad VPN PUSH")},
        RefusalCase{"push_past_total", pushMsg(sidWith(1), 0, 10, 20, Bytes(11, 0)),
                    errorReply("bad VPN PUSH fragment bounds")},
        RefusalCase{"push_refused_by_session", pushMsg(sidWith(1), 1, 0, 20, packet(20)),
                    errorReply("upload sequence 1 expected 0")},
        RefusalCase{"push_refused_by_intake", pushMsg(sidWith(1), 0, 0, 19, Bytes(19, 0x45)),
                    errorReply("short IPv4 packet")},
        RefusalCase{"pull_28_bytes", cut(pullMsg(sidWith(1), 0, 0, 0, 1), 28), errorReply("bad VPN PULL")},
        RefusalCase{"pull_30_bytes", longer(pullMsg(sidWith(1), 0, 0, 0, 1)), errorReply("bad VPN PULL")},
        RefusalCase{"pull_limit_zero", pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 0), errorReply("bad VPN PULL limit")},
        RefusalCase{"close_18_bytes", longer(closeMsg(sidWith(1))), errorReply("bad VPN CLOSE")},
        RefusalCase{"close_16_bytes", cut(closeMsg(sidWith(1)), 16), errorReply("bad VPN CLOSE")}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(DispatchTest, CloseRemovesTheSession) {
  open(sidWith(1));
  auto [client, conn] = connPair();
  EXPECT_EQ(exchange(*client, *conn, 3, closeMsg(sidWith(1))), Bytes{0x44});
  EXPECT_FALSE(manager->get(sidWith(1)));
  // Asked on the same connection, which also shows that CLOSE ends the session and not the
  // connection.
  EXPECT_EQ(exchange(*client, *conn, 4, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 100)),
            errorReply("unknown VPN session"));
}

TEST_F(DispatchTest, PacketInFragmentsComesBackInPiecesNoLargerThanTheChunkLimit) {
  makeManager(64);
  open(sidWith(1));
  auto [client, conn] = connPair();
  const Bytes p = packet(150);
  // Offsets 0, 64 and 128 carry 64, 64 and 22 bytes, and the ACKs count up 64, 128, 150. In
  // mock-echo mode the finished packet is then queued for download.
  for (size_t off = 0; off < p.size(); off += 64) {
    const size_t n = std::min<size_t>(64, p.size() - off);
    const Bytes frag(p.begin() + off, p.begin() + off + n);
    EXPECT_EQ(exchange(*client, *conn, 100 + uint32_t(off),
                       pushMsg(sidWith(1), 0, uint16_t(off), uint16_t(p.size()), frag)),
              ack(0, uint16_t(off + n)));
  }
  // The client asks for far more than the session's chunk limit.
  Bytes joined;
  // Repeats the PULL for packet 0 with the acknowledgement unchanged, so the server must keep the
  // packet until its last piece is fetched. The next offset is the number of bytes collected so
  // far.
  while (joined.size() < p.size()) {
    const Bytes r = exchange(*client, *conn, 0,
                             pullMsg(sidWith(1), 0xFFFFFFFF, 0, uint16_t(joined.size()), 65535));
    // DATA has 9 bytes before the piece: type 1, sequence 4, offset 2, total 2. Asking for at
    // least 10 guarantees a byte of progress each round, without which the loop would not end.
    ASSERT_GE(r.size(), 10u);
    ASSERT_EQ(r[0], 0x42);
    EXPECT_EQ(protocol::getU32(&r[1]), 0u);
    EXPECT_EQ(protocol::getU16(&r[5]), joined.size());
    EXPECT_EQ(protocol::getU16(&r[7]), p.size());
    EXPECT_LE(r.size() - 9, 64u);
    joined.insert(joined.end(), r.begin() + 9, r.end());
  }
  EXPECT_EQ(joined, p);
}

TEST_F(DispatchTest, DownLineNamesTheShortTagAndThePiece) {
  debug.packets = true;
  const VPNSessionID sid = {0x0A, 0x1B, 0x2C, 0x3D, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  open(sid);
  auto [client, conn] = connPair();
  // Each pushed packet is echoed, leaving download packets 0 to 7 queued.
  for (uint32_t seq = 0; seq < 8; ++seq) {
    ASSERT_EQ(exchange(*client, *conn, seq, pushMsg(sid, seq, 0, 1400, packet(1400, uint8_t(seq)))),
              ack(seq, 1400));
  }
  StdoutCapture capture;
  // Acknowledging 6 passes over packets 0 to 6 in one step, so packet 7 can be asked for directly.
  // The limit of 1000 is below its 1400 bytes, which makes the piece size and the total differ in
  // the log line.
  const Bytes r = exchange(*client, *conn, 50, pullMsg(sid, 6, 7, 0, 1000));
  // Packet 8 does not exist, so the pull waits out the poll time and ends EMPTY.
  const Bytes empty = exchange(*client, *conn, 51, pullMsg(sid, 7, 8, 0, 1000));
  const std::string out = capture.text();
  ASSERT_EQ(r.size(), 9u + 1000u);
  const Bytes seven = packet(1400, 7);
  EXPECT_EQ(Bytes(r.begin() + 9, r.end()), Bytes(seven.begin(), seven.begin() + 1000));
  EXPECT_EQ(empty, Bytes{0x43});
  EXPECT_NE(out.find("[PACKET] DOWN sid=0a1b2c3d seq=7 offset=0 bytes=1000 total=1400\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("DOWN sid=0a1b2c3d seq=8"), std::string::npos) << "EMPTY prints no DOWN line";
}

TEST_F(DispatchTest, WaitingPullIsAnsweredWhenThePacketArrives) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [pullClient, pullConn] = connPair();
  auto [pushClient, pushConn] = connPair();
  auto waiting = waitingPull(*pullConn, 70);
  ASSERT_FALSE(waiting->done);
  const auto t0 = std::chrono::steady_clock::now();
  // The push and the waiting pull share one io_context: running it for this exchange also lets the
  // pull wake up. The poll wait is 10 s, so finishing within 3 s shows that the packet ended the
  // wait and not the timer.
  EXPECT_EQ(exchange(*pushClient, *pushConn, 71, pushMsg(sidWith(1), 0, 0, 100, packet(100))),
            ack(0, 100));
  ASSERT_TRUE(runUntil([&] { return waiting->done; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  std::optional<protocol::ResponseFrame> r = readReply(*pullClient);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 70u);
  // 9 bytes of DATA header and the 100 bytes of the packet.
  ASSERT_EQ(r->payload.size(), 109u);
  EXPECT_EQ(Bytes(r->payload.begin() + 9, r->payload.end()), packet(100));
}

// Up to n bytes that arrive on the client end within `limit`, read without running the
// io_context: what the server wrote while its own thread did nothing.
Bytes arrivedWithoutTheServerThread(tcp::socket& client, size_t n, std::chrono::milliseconds limit) {
  // Starts at full size as the receive buffer and is cut to what came in, so a short answer fails
  // the caller's comparison by its length.
  Bytes got(n);
  size_t have = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (have < n && std::chrono::steady_clock::now() < until) {
    pollfd p{client.native_handle(), POLLIN, 0};
    // Waits in slices of 10 ms, so the overall limit is checked again even if nothing arrives.
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t r = ::recv(client.native_handle(), got.data() + have, n - have, MSG_DONTWAIT);
    // Zero means the peer closed and a negative value is an error; either way no more bytes are
    // expected.
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// Covers the path in which the thread that queues a packet also writes the response of the waiting
// pull. The io_context stands still between enqueue and the comparison, so the bytes seen there
// cannot come from the pull's coroutine.
TEST_F(DispatchTest, WaitingPullIsAnsweredByTheThreadThatQueuesItsPacket) {
  makeManager(65535, 10s);
  debug.packets = true;
  open(sidWith(1));
  auto [client, conn] = connPair();
  auto waiting = waitingPull(*conn, 70);
  ASSERT_FALSE(waiting->done);

  // The packet comes from this thread while the pull's io_context is not running, as the
  // TUN reader's packets come from a thread of their own.
  StdoutCapture capture;
  std::shared_ptr<vpnSession> session = manager->get(sidWith(1));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->enqueue(packet(300)));
  // The whole frame is compared as raw bytes, header and request ID 70 included.
  const Result<Bytes> expected =
      protocol::EncodeResponseFrame(70, protocol::BuildVPNData(0, 0, 300, packet(300)));
  ASSERT_TRUE(expected);
  EXPECT_EQ(arrivedWithoutTheServerThread(*client, expected->size(), 3s), *expected);
  // The response is out, yet the coroutine has not run since; it takes its result only when the
  // io_context runs again.
  EXPECT_FALSE(waiting->done);

  // The pull's own thread then only learns that it has been answered, once.
  ASSERT_TRUE(runUntil([&] { return waiting->done; }, 3s));
  EXPECT_FALSE(waiting->err) << waiting->err.message();
  const std::string out = capture.text();
  EXPECT_NE(out.find("DOWN sid=" + protocol::shortSessionTag(sidWith(1)) +
                     " seq=0 offset=0 bytes=300 total=300\n"),
            std::string::npos)
      << out;
  // The stream goes on right after the answer: the next response is the next request's.
  const Bytes sent = packet(300);
  // A duplicate response to request 70 would be read here first and fail the ID check. Offset 100
  // leaves 200 of the 300 bytes.
  EXPECT_EQ(exchange(*client, *conn, 71, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 100, 1500)),
            protocol::BuildVPNData(0, 100, 300, Bytes(sent.begin() + 100, sent.end())));
}

// Two pulls wait for the same packet, but handing it to the socket directly is done for one of
// them only.
TEST_F(DispatchTest, OnlyOneOfSeveralWaitingPullsIsAnsweredByTheQueueingThread) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [first, firstConn] = connPair();
  auto [second, secondConn] = connPair();
  auto a = waitingPull(*firstConn, 60);
  auto b = waitingPull(*secondConn, 61);
  ASSERT_FALSE(a->done || b->done);
  ASSERT_TRUE(manager->get(sidWith(1))->enqueue(packet(200)));
  // One response goes out from this thread; the other pull is woken on its own thread.
  const size_t frameSize = 10 + 9 + 200;
  // Either connection may be the one answered, so the bytes of both are added up: one full frame
  // in total means one answer. The silent connection uses up its whole 300 ms.
  const size_t before = arrivedWithoutTheServerThread(*first, frameSize, 300ms).size() +
                        arrivedWithoutTheServerThread(*second, frameSize, 300ms).size();
  EXPECT_EQ(before, frameSize);
  ASSERT_TRUE(runUntil([&] { return a->done && b->done; }, 3s));
  // The other pull must still end well: it asked for the same packet, which nobody has
  // acknowledged.
  EXPECT_FALSE(a->err || b->err);
}

// Forces the direct send to leave bytes over, so that finishResponse has to write them from the
// connection's own coroutine.
TEST_F(DispatchTest, AnswerTheSocketCannotTakeAtOnceIsFinishedByTheConnection) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [client, conn] = connPair();
  auto waiting = waitingPull(*conn, 90, 65535);
  ASSERT_FALSE(waiting->done);
  // Fill the connection while the pull waits, so that the answer finds no room at all.
  const Bytes filler(65536, 0xEE);
  size_t queued = 0;
  for (int i = 0; i < 1000; ++i) {
    // Bypasses the connection and writes to its socket until the kernel refuses more. MSG_DONTWAIT
    // makes a full buffer an error instead of a block, and queued adds up partial sends too, so
    // the client knows exactly how much filler to expect.
    const ssize_t r = ::send(conn->socket().native_handle(), filler.data(), filler.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) break;
    queued += static_cast<size_t>(r);
  }
  ASSERT_GT(queued, 0u);
  const Bytes big = packet(60000, 9);
  ASSERT_TRUE(manager->get(sidWith(1))->enqueue(big));

  // The client drains the filler, then the response follows whole.
  auto drained = std::make_shared<std::optional<Result<protocol::ResponseFrame>>>();
  // The lambda captures nothing on purpose: its closure is gone before the coroutine resumes,
  // whereas parameters are kept in the coroutine's frame.
  asio::co_spawn(
      io,
      [](tcp::socket& c, size_t n,
         std::shared_ptr<std::optional<Result<protocol::ResponseFrame>>> out)
          -> asio::awaitable<void> {
        std::vector<uint8_t> sink(n);
        auto [ec, k] = co_await asio::async_read(c, asio::buffer(sink),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        // Response bytes mixed into the filler would show up as something other than 0xEE. The
        // failure is stored as a result, so the wait below ends at once and not by its time limit.
        if (ec || k != n || std::any_of(sink.begin(), sink.end(), [](uint8_t b) { return b != 0xEE; })) {
          out->emplace(Error::make("filler not read back as sent"));
          co_return;
        }
        out->emplace(co_await protocol::ReadResponseFrame(c));
      }(*client, queued, drained),
      asio::detached);
  // Reader and writer must advance together: the server can finish its frame only as the client
  // makes room.
  ASSERT_TRUE(runUntil([&] { return drained->has_value() && waiting->done; }, 5s));
  ASSERT_TRUE(**drained) << (*drained)->error().message();
  EXPECT_EQ((**drained)->requestID, 90u);
  EXPECT_EQ((**drained)->payload, protocol::BuildVPNData(0, 0, 60000, big));
  EXPECT_FALSE(waiting->err) << waiting->err.message();
  // One more request shows that no stray bytes were left in the stream after the large frame.
  EXPECT_EQ(exchange(*client, *conn, 91, closeMsg(sidWith(1))), Bytes{0x44});
}

// A connection closed while its PULL waits (as an eviction closes one that has not yet
// proven itself): the thread that then queues the packet sends nothing on it, and the
// connection's coroutine still ends, with the closed-connection error, instead of waiting
// for ever for an answer that never comes.
TEST_F(DispatchTest, WaitingPullOfAClosedConnectionEndsWhenItsPacketComes) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [client, conn] = connPair();
  auto waiting = waitingPull(*conn, 80);
  ASSERT_FALSE(waiting->done);
  conn->close();
  ASSERT_TRUE(manager->get(sidWith(1))->enqueue(packet(100)));
  ASSERT_TRUE(runUntil([&] { return waiting->done; }, 3s))
      << "the pull's coroutine was left waiting";
  EXPECT_TRUE(waiting->err.is(ErrKind::ClosedConnection)) << waiting->err.message();
  // The packet was not handed out: a PULL on another connection still gets it.
  auto [other, otherConn] = connPair();
  EXPECT_EQ(exchange(*other, *otherConn, 81, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 1500)),
            protocol::BuildVPNData(0, 0, 100, packet(100)));
}

// The same connections over TLS: the client's end is a TLS stream on an io_context of its
// own, so the client can read while the server's io_context stands still, as it does while
// another thread answers the server's waiting PULL.
class TlsDispatchTest : public DispatchTest {
 protected:
  using TlsStream = tls::Stream<tcp::socket>;

  void SetUp() override {
    DispatchTest::SetUp();
    std::string dir = (std::filesystem::temp_directory_path() / "vexlor-dispatch-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const tls::testing::KeyedCert self = tls::testing::selfSigned({});
    auto sc = tls::ServerContext::load(tls::testing::writeFile(dir_, "cert.pem", self.certPem),
                                       tls::testing::writeFile(dir_, "key.pem", self.keyPem));
    ASSERT_TRUE(sc) << sc.error().message();
    serverCtx_ = *sc;
    auto pin = tls::pinOfCertificateFile(dir_ + "/cert.pem");
    ASSERT_TRUE(pin);
    auto cc = tls::ClientContext::make({"", "", *pin});
    ASSERT_TRUE(cc) << cc.error().message();
    clientCtx_ = *cc;
  }
  void TearDown() override {
    for (auto& c : conns_) c->close();
    tlsClients_.clear();
    DispatchTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // The client's end of a TLS connection: its socket, its stream and its frame reader (TLS
  // may hand over bytes of the next frame with this one).
  struct TlsClient {
    std::unique_ptr<tcp::socket> socket;
    std::optional<TlsStream> stream;
    protocol::FrameReader reader;
  };

  // A client and the server's connection, both past the handshake. A receive buffer on the
  // client's end smaller than the default (set before connecting, so the window is small
  // from the start) lets a test fill the path.
  std::pair<TlsClient*, Conn*> tlsPair(int clientReceiveBuffer = 0) {
    auto c = std::make_unique<TlsClient>();
    c->socket = std::make_unique<tcp::socket>(clientIo);
    c->socket->open(tcp::v4());
    if (clientReceiveBuffer > 0) {
      c->socket->set_option(asio::socket_base::receive_buffer_size(clientReceiveBuffer));
    }
    c->socket->connect(acceptor.local_endpoint());
    conns_.push_back(std::make_unique<Conn>(acceptor.accept()));
    Conn* conn = conns_.back().get();
    Result<TlsStream> st = TlsStream::client(*clientCtx_, *c->socket);
    EXPECT_TRUE(st);
    if (!st) return {nullptr, nullptr};
    c->stream.emplace(std::move(st).value());
    TlsClient* client = c.get();
    tlsClients_.push_back(std::move(c));
    std::optional<Error> serverDone, clientDone;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      serverDone = co_await conn->startTLS(*serverCtx_);
    }, asio::detached);
    asio::co_spawn(clientIo, [&]() -> asio::awaitable<void> {
      clientDone = co_await client->stream->handshake();
    }, asio::detached);
    if (!runBoth([&] { return serverDone && clientDone; })) {
      ADD_FAILURE() << "no handshake";
      return {nullptr, nullptr};
    }
    EXPECT_FALSE(*serverDone) << serverDone->message();
    EXPECT_FALSE(*clientDone) << clientDone->message();
    return {client, conn};
  }

  // The next response frame on the client's TLS stream, read with the server's io_context
  // standing still unless `serverToo`.
  std::optional<protocol::ResponseFrame> readTlsReply(TlsClient& client, bool serverToo = false,
                                                      std::chrono::milliseconds limit = 3s) {
    auto out = std::make_shared<std::optional<Result<protocol::ResponseFrame>>>();
    asio::co_spawn(clientIo, [&client, out]() -> asio::awaitable<void> {
      out->emplace(co_await client.reader.readResponse(*client.stream));
    }, asio::detached);
    const auto done = [&] { return out->has_value(); };
    const bool got = serverToo ? runBoth(done, limit) : runClientUntil(done, limit);
    if (!got) {
      client.socket->cancel();
      runClientUntil(done, 1s);
      return std::nullopt;
    }
    if (!**out) return std::nullopt;
    return (*out)->value();
  }

  template <class Pred>
  bool runClientUntil(Pred done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (clientIo.stopped()) clientIo.restart();
      clientIo.run_one_for(5ms);
    }
    return done();
  }
  template <class Pred>
  bool runBoth(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      if (clientIo.stopped()) clientIo.restart();
      io.poll();
      clientIo.run_one_for(2ms);
    }
    return done();
  }

  asio::io_context clientIo;

 private:
  std::string dir_;
  std::shared_ptr<tls::ServerContext> serverCtx_;
  std::shared_ptr<tls::ClientContext> clientCtx_;
  std::vector<std::unique_ptr<TlsClient>> tlsClients_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Over TLS as in the clear: the thread that queues the packet sends the waiting PULL's DATA
// reply through the connection's TLS stream while the connection's own thread stands
// still; that thread then only learns of it, and the stream goes on with the next request.
TEST_F(TlsDispatchTest, WaitingPullIsAnsweredByTheThreadThatQueuesItsPacket) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [client, conn] = tlsPair();
  ASSERT_TRUE(client && conn);
  auto waiting = waitingPull(*conn, 70);
  ASSERT_FALSE(waiting->done);

  std::shared_ptr<vpnSession> session = manager->get(sidWith(1));
  ASSERT_TRUE(session);
  std::thread tunReader([&] { EXPECT_TRUE(session->enqueue(packet(300))); });
  tunReader.join();
  std::optional<protocol::ResponseFrame> r = readTlsReply(*client);
  ASSERT_TRUE(r) << "the DATA reply did not arrive while the connection's thread stood still";
  EXPECT_EQ(r->requestID, 70u);
  EXPECT_EQ(r->payload, protocol::BuildVPNData(0, 0, 300, packet(300)));
  EXPECT_FALSE(waiting->done);

  ASSERT_TRUE(runUntil([&] { return waiting->done; }, 3s));
  EXPECT_FALSE(waiting->err) << waiting->err.message();
  // The TLS stream is whole after the other thread's write: the connection's own reply to
  // the next request reads back.
  const Bytes sent = packet(300);
  auto next = start(*conn, 71, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 100, 1500));
  r = readTlsReply(*client, /*serverToo=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 71u);
  EXPECT_EQ(r->payload, protocol::BuildVPNData(0, 100, 300, Bytes(sent.begin() + 100, sent.end())));
  ASSERT_TRUE(runUntil([&] { return next->done; }));
  EXPECT_FALSE(next->err) << next->err.message();
}

// A DATA reply larger than the path takes at once: the queueing thread sends what the TLS
// stream takes (a record may be cut short inside OpenSSL), the connection's own thread the
// rest, from where the first stopped; the client reads one whole frame, then the next.
TEST_F(TlsDispatchTest, AnswerThePathCannotTakeAtOnceIsFinishedByTheConnection) {
  makeManager(65535, 10s);
  open(sidWith(1));
  // Named, not bound: a lambda below reads the client (clang 14 takes no binding there).
  const std::pair<TlsClient*, Conn*> pair = tlsPair(/*clientReceiveBuffer=*/4096);
  TlsClient* const client = pair.first;
  Conn* const conn = pair.second;
  ASSERT_TRUE(client && conn);
  conn->socket().set_option(asio::socket_base::send_buffer_size(4096));
  auto waiting = waitingPull(*conn, 90, 65535);
  ASSERT_FALSE(waiting->done);
  // What waits unread already: the server's session ticket.
  auto unread = [&] {
    int n = -1;
    EXPECT_EQ(::ioctl(client->socket->native_handle(), FIONREAD, &n), 0);
    return n;
  };
  const int before = unread();
  const Bytes big = packet(60000, 9);
  std::thread tunReader([&] { EXPECT_TRUE(manager->get(sidWith(1))->enqueue(big)); });
  tunReader.join();
  const int after = unread();
  EXPECT_GT(after, before) << "the queueing thread sent nothing";
  EXPECT_LT(static_cast<size_t>(after - before), big.size())
      << "the path took the whole reply at once";

  std::optional<protocol::ResponseFrame> r = readTlsReply(*client, /*serverToo=*/true, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 90u);
  EXPECT_EQ(r->payload, protocol::BuildVPNData(0, 0, 60000, big));
  ASSERT_TRUE(runBoth([&] { return waiting->done; }));
  EXPECT_FALSE(waiting->err) << waiting->err.message();
  auto close = start(*conn, 91, closeMsg(sidWith(1)));
  r = readTlsReply(*client, /*serverToo=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 91u);
  EXPECT_EQ(r->payload, Bytes{0x44});
}

TEST_F(DispatchTest, PullEndsEmptyAfterThePollWait) {
  makeManager(65535, 150ms);
  open(sidWith(1));
  auto [client, conn] = connPair();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(*client, *conn, 5, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 1500)), Bytes{0x43});
  // 10 ms below the poll wait leaves room for timer and clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
}

// Removing a session must wake its waiting pulls; otherwise this one would stay suspended for the
// 10 s poll wait.
TEST_F(DispatchTest, CloseOnAnotherConnectionEndsAWaitingPull) {
  makeManager(65535, 10s);
  open(sidWith(1));
  auto [pullClient, pullConn] = connPair();
  auto [closeClient, closeConn] = connPair();
  auto waiting = waitingPull(*pullConn, 80);
  ASSERT_FALSE(waiting->done);
  EXPECT_EQ(exchange(*closeClient, *closeConn, 81, closeMsg(sidWith(1))), Bytes{0x44});
  ASSERT_TRUE(runUntil([&] { return waiting->done; }, 3s));
  std::optional<protocol::ResponseFrame> r = readReply(*pullClient);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 80u);
  // The pull had found its session before the CLOSE, so it reports the closed session. The next
  // PULL looks the ID up again and gets the registry's answer instead.
  EXPECT_EQ(r->payload, errorReply("use of closed network connection"));
  EXPECT_EQ(exchange(*pullClient, *pullConn, 82, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 1500)),
            errorReply("unknown VPN session"));
}

TEST_F(DispatchTest, FailedWriteIsReturnedAndWhatWasDoneStaysDone) {
  open(sidWith(1));
  auto [client, conn] = connPair();
  // Shutting down the sending side makes the reply write fail while the request itself is still
  // processed normally.
  conn->socket().shutdown(tcp::socket::shutdown_send);
  auto p = start(*conn, 1, closeMsg(sidWith(1)));
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  EXPECT_TRUE(p->err);
  EXPECT_FALSE(manager->get(sidWith(1))) << "the CLOSE took effect although its reply was lost";
}

TEST_F(DispatchTest, FailedWriteAfterTheDeadlineIsATimeOut) {
  open(sidWith(1));
  auto [client, conn] = connPair();
  // Moves the deadline to now; running the io_context for 20 ms then lets it expire before the
  // request starts.
  conn->deadline().expiresAfter(Duration::zero());
  runFor(20ms);
  auto p = start(*conn, 1, pullMsg(sidWith(1), 0xFFFFFFFF, 0, 0, 100));
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  // The error must be of the timeout kind, not just any write failure.
  EXPECT_TRUE(p->err.is(ErrKind::Timeout)) << p->err.message();
  EXPECT_FALSE(readReply(*client, 200ms)) << "nothing may be written after the deadline";
}

}  // namespace
}  // namespace vx::server
