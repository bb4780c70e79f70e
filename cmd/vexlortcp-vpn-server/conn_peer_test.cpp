// The connection's peer and PROXY headers on a connection service over loopback: the
// client a listed balancer names is the one its sessions are counted against and the log
// lines show; a balancer without a header, a header from anyone else, a broken or slow
// header are refused, counted, and cost no reply; what follows a header is read as sent.
#include "cmd/vexlortcp-vpn-server/conn_peer.h"

#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-server/conn.h"
#include "cmd/vexlortcp-vpn-server/loopback_test_util.h"

namespace vx::server {
namespace {

using namespace testutil;

Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A binary PROXY header naming a.b.c.d:port as the client (TCP over IPv4).
Bytes v2Header(std::array<uint8_t, 4> client, uint16_t port) {
  Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0, 12};
  h.insert(h.end(), client.begin(), client.end());
  h.insert(h.end(), {127, 0, 0, 1});
  h.push_back(static_cast<uint8_t>(port >> 8));
  h.push_back(static_cast<uint8_t>(port));
  h.insert(h.end(), {0, 53});
  return h;
}

class ConnPeerTest : public LoopbackTest {
 protected:
  void SetUp() override {
    // One session per address, so that which address a session counts against shows.
    manager = vpnManager::newVPNManager(io, {.sink = newEchoSink(false),
                                             .pollWait = 200ms,
                                             .timeout = std::chrono::seconds(300),
                                             .debug = &debug,
                                             .maxSessionsPerAddress = 1});
    trusted(true);
  }
  // Whether this test's loopback client is one of the balancers.
  void trusted(bool yes) {
    proxy.from = *ProxySources::parse({yes ? "127.0.0.0/8" : "10.0.0.0/8, 2001:db8::/32"});
  }
  tcp::socket& serve(Duration deadline = kConnDeadline) {
    auto [client, server] = socketPair();
    EXPECT_TRUE(slots.tryTake());
    debug.activeConns.fetch_add(1);
    ++started;
    asio::co_spawn(io,
                   handleConn(std::move(server), credentials, *manager, slots, &debug, deadline,
                              nullptr, nullptr, &proxy),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     ++ended;
                   });
    return *client;
  }
  Bytes frame(uint32_t id, const Bytes& payload) {
    Bytes f{0x55, 0x50};
    for (uint32_t v : {id, uint32_t{0}, static_cast<uint32_t>(payload.size())}) {
      for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(v >> shift));
    }
    for (uint8_t b : payload) f.push_back(b ^ protocol::kScrambleByte);
    return f;
  }
  Bytes openFrame(uint8_t n) {
    protocol::VPNSessionID sid{};
    sid[0] = n;
    return frame(n, *protocol::BuildVPNOpen(sid, kToken, *IPAddr::parse("10.123.0." + std::to_string(10 + n)),
                                            *IPAddr::parse("fd7a:5665:786c:6f72::" + std::to_string(10 + n)),
                                            1280));
  }
  // The first byte of the answer to an OPEN sent after `prefix`, or nullopt when none came.
  std::optional<Bytes> openAfter(const Bytes& prefix, uint8_t n) {
    tcp::socket& c = serve();
    sendRaw(c, plus(prefix, openFrame(n)));
    std::optional<protocol::ResponseFrame> r = readReply(c);
    if (!r) return std::nullopt;
    return r->payload;
  }

  static constexpr int64_t kSlots = 8;
  ConnSlots slots{kSlots};
  ConnProxy proxy;
  int started = 0;
  int ended = 0;
};

const Bytes kTooMany = errorReply("too many sessions from this address");

TEST_F(ConnPeerTest, SessionsCountAgainstTheClientTheBalancerNames) {
  debug.enabled = true;
  StdoutCapture capture;
  const Bytes v1 = bytesOf("PROXY TCP4 198.51.100.7 127.0.0.1 40000 53\r\n");
  std::optional<Bytes> first = openAfter(v1, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], protocol::kReplyOpened);
  // The same client through the other header form: its one session is taken.
  std::optional<Bytes> again = openAfter(v2Header({198, 51, 100, 7}, 40001), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kTooMany);
  // Another client behind the same balancer has a session of its own.
  std::optional<Bytes> other = openAfter(v2Header({203, 0, 113, 9}, 5555), 3);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[0], protocol::kReplyOpened);
  EXPECT_EQ(proxy.counts.accepted.load(), 3u);
  const std::string out = capture.text();
  EXPECT_NE(out.find("[DEBUG] peer=198.51.100.7:40000 via 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] peer=203.0.113.9:5555 via 127.0.0.1:"), std::string::npos) << out;
}

TEST_F(ConnPeerTest, WithoutTheFlagTheBalancerItselfIsTheClient) {
  // The same two clients reach a server that reads no header: both count as the balancer.
  auto plainServe = [this]() -> tcp::socket& {
    auto [client, server] = socketPair();
    EXPECT_TRUE(slots.tryTake());
    debug.activeConns.fetch_add(1);
    asio::co_spawn(io, handleConn(std::move(server), credentials, *manager, slots, &debug),
                   asio::detached);
    return *client;
  };
  tcp::socket& a = plainServe();
  sendRaw(a, openFrame(1));
  std::optional<protocol::ResponseFrame> ra = readReply(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->payload[0], protocol::kReplyOpened);
  tcp::socket& b = plainServe();
  sendRaw(b, openFrame(2));
  std::optional<protocol::ResponseFrame> rb = readReply(b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->payload, kTooMany);
}

TEST_F(ConnPeerTest, AHeaderInPiecesIsTakenExactly) {
  // Byte by byte, then the rest of the header with the frame behind it in one piece: the
  // frame is read whole, not a byte of it taken as the header's.
  const Bytes h = v2Header({198, 51, 100, 8}, 7);
  tcp::socket& c = serve();
  for (size_t i = 0; i < 14; ++i) {
    sendRaw(c, Bytes{h[i]});
    runFor(3ms);
  }
  sendRaw(c, plus(Bytes(h.begin() + 14, h.end()), openFrame(4)));
  std::optional<protocol::ResponseFrame> r = readReply(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 4u);
  EXPECT_EQ(r->payload[0], protocol::kReplyOpened);
  // A second request on the connection is read as usual.
  send(c, 9, {});
  r = readReply(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requestID, 9u);
}

TEST_F(ConnPeerTest, AHeaderWithoutAClientLeavesTheBalancerAsPeer) {
  // v2 LOCAL (the balancer's own check) and v1 UNKNOWN: the socket's peer stands, so the
  // second session from this balancer is over its cap.
  const Bytes local = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0, 0};
  std::optional<Bytes> first = openAfter(local, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], protocol::kReplyOpened);
  std::optional<Bytes> second = openAfter(bytesOf("PROXY UNKNOWN\r\n"), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kTooMany);
}

struct RefusalCase {
  const char* name;
  bool fromBalancer;
  Bytes sent;
  std::atomic<uint64_t> proxyCounters::*counter;  // null: nothing counted
  const char* line;  // the start of the log line after "peer=HOST:PORT ", or null for none
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ProxyRefusal : public ConnPeerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusal, ClosesWithoutAReplyAndCounts) {
  const RefusalCase& c = GetParam();
  trusted(c.fromBalancer);
  debug.enabled = true;
  StdoutCapture capture;
  tcp::socket& client = serve(300ms);
  const std::string peer = peerText(client.local_endpoint());
  const auto t0 = std::chrono::steady_clock::now();
  sendRaw(client, c.sent);
  EXPECT_TRUE(closedByServer(client, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(runUntil([&] { return ended == started; }));
  for (auto m : {&proxyCounters::accepted, &proxyCounters::untrusted, &proxyCounters::missing,
                 &proxyCounters::malformed, &proxyCounters::timedOut}) {
    EXPECT_EQ((proxy.counts.*m).load(), m == c.counter ? 1u : 0u);
  }
  const std::string out = capture.text();
  if (c.line == nullptr) {
    EXPECT_EQ(out, "");
  } else {
    // After "[DEBUG] " or "[ERROR] ".
    EXPECT_EQ(out.find(std::string("peer=") + peer + " " + c.line), 8u) << out;
  }
  EXPECT_EQ(slots.available(), kSlots);
  EXPECT_EQ(debug.activeConns.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyRefusal,
    ::testing::Values(
        RefusalCase{"balancer_without_header", true, {0x55, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                    &proxyCounters::missing, "closed: a balancer in --proxy-from sent no PROXY header"},
        RefusalCase{"header_from_a_client", false, bytesOf("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"),
                    &proxyCounters::untrusted,
                    "closed: a PROXY header from a source not in --proxy-from"},
        RefusalCase{"binary_header_from_a_client", false, v2Header({1, 2, 3, 4}, 1),
                    &proxyCounters::untrusted,
                    "closed: a PROXY header from a source not in --proxy-from"},
        RefusalCase{"broken_header", true, bytesOf("PROXY TCP4 1.2.3.4 5.6.7.8 99999 2\r\n"),
                    &proxyCounters::malformed, "PROXY header: bad port"},
        RefusalCase{"binary_header_too_long", true,
                    Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21,
                          0x11, 0x10, 0x01},
                    &proxyCounters::malformed, "PROXY header: longer than the 4096 bytes allowed"},
        RefusalCase{"slow_header", true, bytesOf("PROXY TCP4 198.51.100.7 "),
                    &proxyCounters::timedOut, "read: i/o timeout"},
        // A client's junk that starts like a signature waits out the deadline like any junk.
        RefusalCase{"slow_signature_from_a_client", false, bytesOf("PROX"), nullptr,
                    "read: i/o timeout"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(ConnPeerTest, CleanEndsAreNeitherCountedNorReported) {
  // A balancer's connection closed before any byte (a TCP health check), and one cut in the
  // middle of its header, which is counted as a broken header.
  debug.enabled = true;
  StdoutCapture capture;
  tcp::socket& quiet = serve();
  runFor(10ms);
  quiet.close();
  tcp::socket& cut = serve();
  sendRaw(cut, bytesOf("PROXY TCP4 1.2"));
  runFor(20ms);
  cut.shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return ended == started; }));
  EXPECT_EQ(proxy.counts.malformed.load(), 1u);
  EXPECT_EQ(proxy.counts.missing.load(), 0u);
  const std::string out = capture.text();
  EXPECT_EQ(out.find("[ERROR] peer="), 0u) << out;
  EXPECT_NE(out.find(" read: unexpected EOF\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line only
}

TEST_F(ConnPeerTest, AClientOutsideTheListIsServedAsWithoutTheFlag) {
  trusted(false);
  std::optional<Bytes> r = openAfter({}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], protocol::kReplyOpened);
  EXPECT_EQ(proxy.counts.accepted.load() + proxy.counts.untrusted.load(), 0u);
}

TEST(PeerText, HostAndPortWithIPv6InBrackets) {
  using asio::ip::make_address;
  EXPECT_EQ(peerText(tcp::endpoint(make_address("127.0.0.1"), 4000)), "127.0.0.1:4000");
  EXPECT_EQ(peerText(tcp::endpoint(make_address("::1"), 53)), "[::1]:53");
  EXPECT_EQ(peerText(tcp::endpoint(make_address("2001:db8::a:0:0:1"), 1)), "[2001:db8::a:0:0:1]:1");
  // An IPv4 client on a dual-stack listener.
  EXPECT_EQ(peerText(tcp::endpoint(make_address("::ffff:192.0.2.7"), 80)), "192.0.2.7:80");
  EXPECT_EQ(peerAddress(tcp::endpoint(make_address("::ffff:192.0.2.7"), 80)).toString(), "192.0.2.7");
}

}  // namespace
}  // namespace vx::server
