// The server as its operator runs it, whole programs on loopback in mock-echo mode: named
// credentials and their re-read on SIGHUP, the lines of --log-level info (and their
// absence without it), the session list with its command, and --print-pin against the
// openssl pipeline it replaces.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/metrics_scrape.h"
#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

const IPv4Bytes kPublicV4{192, 0, 2, 1};
constexpr char kAliceSecret[] = "alice-7Qm2xv9PZk";
constexpr char kBobSecret[] = "bob-3Hd8LwQe1s";
constexpr uint32_t kBulkMagic = 0x56584231u;  // "VXB1" in the reserved word of a bulk OPEN

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-ops-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `text` to `path` through a new file renamed into place, as an editor saves it.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string tagOf(const SessionID& sid) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", sid[0], sid[1], sid[2], sid[3]);
  return buf;
}

IPv4Bytes v4Of(uint8_t last) { return {10, 123, 0, last}; }
IPv6Bytes v6Of(uint8_t last) {
  IPv6Bytes a = kClientV6;
  a[15] = last;
  return a;
}

// OPENED, in its base form or the longer one a bulk OPEN gets.
bool openedEither(const std::optional<Response>& r) {
  return r && r->payload.size() >= 3 && r->payload[0] == 0x40;
}

// One client of the test: its connection and its session, on the addresses ending in `n`.
struct Client {
  std::unique_ptr<VpnTestClient> conn;
  SessionID sid = newSessionID();
  uint8_t n = 2;
  uint32_t rid = 1;
  uint32_t upSeq = 0;
  uint32_t downSeq = 0;

  std::optional<Response> call(const Bytes& payload, uint32_t reserved = 0) {
    const uint32_t id = rid++;
    if (!conn->sendRequest(id, payload, reserved)) return std::nullopt;
    return conn->readResponse();
  }
  std::optional<Response> open(const std::string& secret, uint32_t reserved = 0) {
    return call(openMsg(sid, secret, v4Of(n), v6Of(n)), reserved);
  }
  // One packet up and, echoed, back down; the error text of the first refusal otherwise.
  std::string echo(size_t size) {
    const Bytes p = ipv4Packet(v4Of(n), kPublicV4, size);
    auto a = call(pushMsg(sid, upSeq, 0, static_cast<uint16_t>(size), p));
    if (!a) return "no reply to PUSH";
    if (a->isError()) return a->errorText();
    ++upSeq;
    auto d = call(pullMsg(sid, downSeq == 0 ? 0xFFFFFFFF : downSeq - 1, downSeq, 0, 1500));
    if (!d) return "no reply to PULL";
    if (d->isError()) return d->errorText();
    if (!dataOf(*d)) return "no DATA";
    ++downSeq;
    return "";
  }
};

Client connectClient(uint16_t port, uint8_t n, const std::string& source = "") {
  Client c;
  c.n = n;
  ClientOptions o;
  o.source = source;
  c.conn = VpnTestClient::connect("127.0.0.1", port, 5s, o);
  return c;
}

struct Server {
  TempDir dir;
  std::string tokens;
  uint16_t metricsPort = 0;
  RunningServer s;
};

// A mock-echo server with alice's and bob's credentials in a tokens file, its metrics
// endpoint, and `extra` flags.
std::unique_ptr<Server> startNamed(std::vector<std::string> extra) {
  auto srv = std::make_unique<Server>();
  srv->tokens = srv->dir.path() + "/tokens";
  writeFile(srv->tokens, std::string("# the clients of this server\nalice ") + kAliceSecret +
                             "\n\nbob\t" + kBobSecret + "  \n");
  srv->metricsPort = freeTcpPort();
  std::vector<std::string> args{"--mock-echo", "--host=127.0.0.1", "--tokens-file=" + srv->tokens,
                                "--metrics-listen=127.0.0.1:" + std::to_string(srv->metricsPort)};
  args.insert(args.end(), extra.begin(), extra.end());
  srv->s = startServer(args);
  if (!srv->s) return nullptr;
  return srv;
}

// Waits until some line after stdout's first `from` bytes holds `needle`.
std::optional<std::string> lineAfter(Server& srv, size_t from, const std::string& needle) {
  return waitForStdoutAfter(*srv.s.proc, from, needle, 3s);
}

TEST(NamedCredentials, ARemovedLineEndsThatClientsSessionAtItsNextRequestAndNoOther) {
  auto srv = startNamed({"--log-level=info"});
  ASSERT_TRUE(srv);
  Client alice = connectClient(srv->s.port, 2);
  Client bob = connectClient(srv->s.port, 3);
  ASSERT_TRUE(alice.conn && bob.conn);
  auto oa = alice.open(kAliceSecret);
  auto ob = bob.open(kBobSecret);
  ASSERT_TRUE(oa && openedLimit(*oa)) << (oa ? oa->errorText() : "no reply");
  ASSERT_TRUE(ob && openedLimit(*ob)) << (ob ? ob->errorText() : "no reply");
  // A name is the secret's, not anyone's to choose: bob's secret cannot take alice's session.
  Client thief = connectClient(srv->s.port, 2);
  thief.sid = alice.sid;
  auto stolen = thief.open(kBobSecret);
  ASSERT_TRUE(stolen);
  EXPECT_EQ(stolen->errorText(), "session belongs to another client");
  EXPECT_EQ(alice.echo(100), "");
  EXPECT_EQ(bob.echo(200), "");

  const size_t before = srv->s.proc->stdoutText().size();
  writeFile(srv->tokens, std::string("alice ") + kAliceSecret + "\n");
  srv->s.proc->signal(SIGHUP);
  auto reread = lineAfter(*srv, before, "credentials re-read");
  ASSERT_TRUE(reread) << srv->s.proc->stdoutText();
  EXPECT_EQ(*reread, "[INFO] credentials re-read from " + srv->tokens +
                         ": 1 in use; removed: bob (their sessions end at their next request)");

  // Bob's next request is refused as a wrong token is; alice goes on as before.
  const Bytes p = ipv4Packet(v4Of(3), kPublicV4, 60);
  auto refused = bob.call(pushMsg(bob.sid, bob.upSeq, 0, 60, p));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errorText(), "authentication failed");
  EXPECT_EQ(alice.echo(300), "");
  auto later = bob.call(pullMsg(bob.sid, 0, 1, 0, 1500));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->errorText(), "unknown VPN session");
  auto again = bob.open(kBobSecret);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->errorText(), "authentication failed");

  auto ended = lineAfter(*srv, before, "credential was removed");
  ASSERT_TRUE(ended) << srv->s.proc->stdoutText();
  EXPECT_TRUE(std::regex_match(
      *ended, std::regex(R"(\[INFO\] session ended, its credential was removed from the tokens )"
                         R"(file: name=bob peer=127\.0\.0\.1:\d+ sid=)" +
                         tagOf(bob.sid) +
                         R"( ipv4=10\.123\.0\.3 ipv6=fd7a:5665:786c:6f72::3 up_bytes=200 )"
                         R"(up_packets=1 down_bytes=200 down_packets=1 duration=\d+m?s)")))
      << *ended;
  std::this_thread::sleep_for(100ms);  // room for a second line, should there be one
  const std::string out = srv->s.proc->stdoutText();
  EXPECT_EQ(countOf(out, "credential was removed"), 1u) << out;
  EXPECT_EQ(countOf(out, "name=alice") - countOf(out, "session opened: name=alice"), 0u)
      << "nothing ended alice's session: " << out;
  EXPECT_EQ(out.find(kAliceSecret), std::string::npos);
  EXPECT_EQ(out.find(kBobSecret), std::string::npos);

  // The per-client series follow the file: bob's is gone with his line.
  auto m = scrape(srv->metricsPort);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["vexlortcp_client_sessions{client=\"alice\"}"], 1u);
  EXPECT_EQ((*m)["vexlortcp_client_up_bytes_total{client=\"alice\"}"], 400u);
  EXPECT_EQ((*m)["vexlortcp_client_down_packets_total{client=\"alice\"}"], 2u);
  EXPECT_EQ(m->count("vexlortcp_client_sessions{client=\"bob\"}"), 0u);
  EXPECT_EQ((*m)["vexlortcp_sessions"], 1u);
}

TEST(NamedCredentials, AFileThatFailsItsChecksLeavesTheCredentialsInUse) {
  // No --log-level: the failed re-read is said all the same, since the operator asked.
  auto srv = startNamed({});
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"a line of one word", std::string(kBobSecret) + "\n", 0600, "line 1: want NAME SECRET"},
      {"a secret twice", std::string("a ") + kAliceSecret + "\nb " + kAliceSecret + "\n", 0600,
       "line 2: the same secret as on line 1: every client needs a secret of its own"},
      {"readable by others", std::string("alice ") + kAliceSecret + "\n", 0644,
       "may be read or written by others (mode 0644)"},
      {"no credential", "# nobody\n", 0600, "holds no credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = srv->s.proc->stdoutText().size();
    writeFile(srv->tokens, c.text, c.mode);
    srv->s.proc->signal(SIGHUP);
    auto line = lineAfter(*srv, before, "[WARN] credentials not re-read: ");
    ASSERT_TRUE(line) << srv->s.proc->stdoutText();
    EXPECT_NE(line->find(c.why), std::string::npos) << *line;
    EXPECT_NE(line->find("; the 2 in use stay"), std::string::npos) << *line;
    for (const auto& [n, secret] : {std::pair<uint8_t, const char*>{2, kAliceSecret}, {3, kBobSecret}}) {
      Client c2 = connectClient(srv->s.port, n);
      ASSERT_TRUE(c2.conn);
      auto o = c2.open(secret);
      ASSERT_TRUE(o && openedLimit(*o)) << (o ? o->errorText() : "no reply");
      ASSERT_TRUE(c2.call(closeMsg(c2.sid)));
    }
  }
  const std::string out = srv->s.proc->stdoutText();
  EXPECT_EQ(out.find("[INFO]"), std::string::npos) << out;
  EXPECT_EQ(out.find(kAliceSecret), std::string::npos);
}

// 1000 wrong secrets from one address, then 1000 more from 50 addresses: a handful of lines
// either way, while the metrics count every one.
TEST(OperatorLines, AThousandWrongSecretsMakeABoundedNumberOfLines) {
  auto srv = startNamed({"--log-level=info"});
  ASSERT_TRUE(srv);
  const auto t0 = std::chrono::steady_clock::now();
  {
    Client c = connectClient(srv->s.port, 2);
    ASSERT_TRUE(c.conn);
    for (int i = 0; i < 1000; ++i) {
      auto r = c.open("guess-" + std::to_string(i));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->errorText(), "authentication failed");
    }
  }
  for (int a = 0; a < 50; ++a) {
    Client c = connectClient(srv->s.port, 2, "127.0.1." + std::to_string(a + 1));
    ASSERT_TRUE(c.conn) << a;
    for (int i = 0; i < 20; ++i) {
      auto r = c.open("guess-" + std::to_string(i));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->errorText(), "authentication failed");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::optional<std::map<std::string, uint64_t>> m;
  for (int i = 0; i < 50 && (!m || (*m)["vexlortcp_auth_failures_total"] != 2000); ++i) {
    m = scrape(srv->metricsPort);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["vexlortcp_auth_failures_total"], 2000u);
  std::this_thread::sleep_for(100ms);  // the output's writer thread behind the counters

  const std::string out = srv->s.proc->stdoutText();
  const size_t lines = countOf(out, "[INFO] authentication failed: ");
  // One for the first address (the other 999 held back for a minute); for the 50 others at
  // most the shared budget: 20 at once and one more every 2 s.
  EXPECT_GE(lines, 2u) << out;
  EXPECT_LE(lines, 1 + 20 + static_cast<size_t>(seconds / 2) + 1) << out;
  const std::regex format(
      R"(\[INFO\] authentication failed: peer=127\.0\.[01]\.\d+:\d+ presented a secret )"
      R"(that is not in use)");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("authentication failed") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
  }
}

// Each event an operator reads about, and its line.
TEST(OperatorLines, EachEventHasItsLine) {
  auto srv = startNamed({"--log-level=info", "--max-sessions-per-address=2",
                         "--vpn-buffered-packets=2", "--token=unnamed-Zt6vB2"});
  ASSERT_TRUE(srv);
  const std::string peerRe = R"(127\.0\.0\.\d+:\d+)";
  struct Row {
    const char* event;
    std::function<void()> cause;
    std::string line;  // a regular expression for the whole line
  };
  Client alice = connectClient(srv->s.port, 2);
  Client unnamed = connectClient(srv->s.port, 4);
  Client crowd[3] = {connectClient(srv->s.port, 10, "127.0.0.5"),
                     connectClient(srv->s.port, 11, "127.0.0.5"),
                     connectClient(srv->s.port, 12, "127.0.0.5")};
  ASSERT_TRUE(alice.conn && unnamed.conn && crowd[0].conn && crowd[1].conn && crowd[2].conn);
  // Two sessions from 127.0.0.5, which may hold two.
  ASSERT_TRUE(openedLimit(*crowd[0].open(kAliceSecret)));
  ASSERT_TRUE(openedLimit(*crowd[1].open(kBobSecret)));
  // Standard output has a writer thread of its own: the lines of the set-up first.
  ASSERT_TRUE(srv->s.proc->waitForStdoutLine("session opened: name=bob", 3s));
  const std::string a = tagOf(alice.sid);
  const std::vector<Row> rows = {
      {"opened",
       [&] { ASSERT_TRUE(openedLimit(*alice.open(kAliceSecret))); },
       R"(\[INFO\] session opened: name=alice peer=)" + peerRe + " sid=" + a +
           R"( ipv4=10\.123\.0\.2 ipv6=fd7a:5665:786c:6f72::2 mode=base tls=no)"},
      {"opened in bulk mode by the unnamed credential",
       [&] { ASSERT_TRUE(openedEither(unnamed.open("unnamed-Zt6vB2", kBulkMagic))); },
       R"(\[INFO\] session opened: name=- peer=)" + peerRe + " sid=" + tagOf(unnamed.sid) +
           R"( ipv4=10\.123\.0\.4 ipv6=fd7a:5665:786c:6f72::4 mode=bulk tls=no)"},
      {"a failed authentication",
       [&] { ASSERT_EQ(unnamed.call(openMsg(newSessionID(), "nope"))->errorText(), "authentication failed"); },
       R"(\[INFO\] authentication failed: peer=)" + peerRe + " presented a secret that is not in use"},
      {"sessions per address",
       [&] {
         // The second refusal within the minute is held back.
         for (int i = 0; i < 2; ++i) {
           ASSERT_EQ(crowd[2].open(kAliceSecret)->errorText(), "too many sessions from this address");
         }
       },
       R"(\[INFO\] limit hit: max-sessions-per-address: 127\.0\.0\.5 holds 2 sessions; an OPEN )"
       R"(from 127\.0\.0\.5:\d+ was refused)"},
      {"a full download queue",
       [&] {
         // Three uploads echoed into a queue of two, nothing pulled.
         for (uint32_t seq = 0; seq < 3; ++seq) {
           const Bytes p = ipv4Packet(v4Of(2), kPublicV4, 80);
           ASSERT_TRUE(ackOf(*alice.call(pushMsg(alice.sid, seq, 0, 80, p))));
         }
       },
       R"(\[INFO\] limit hit: vpn-buffered-packets: the download queue of session )" + a +
           R"( \(name=alice\) holds 2 packets; a return packet was dropped)"},
      {"a connection that does not speak the protocol",
       [&] {
         auto c = VpnTestClient::connect("127.0.0.1", srv->s.port);
         ASSERT_TRUE(c && c->sendRaw(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1',
                                           '.', '1', '\r', '\n', '\r', '\n'}));
         EXPECT_TRUE(c->closedByPeer(3s));
       },
       R"(\[INFO\] connection dropped: peer=)" + peerRe + ": bad request magic"},
      {"closed by the client",
       [&] { ASSERT_TRUE(isClosedReply(*alice.call(closeMsg(alice.sid)))); },
       R"(\[INFO\] session closed by the client: name=alice peer=)" + peerRe + " sid=" + a +
           R"( ipv4=10\.123\.0\.2 ipv6=fd7a:5665:786c:6f72::2 up_bytes=240 up_packets=3 )"
           R"(down_bytes=160 down_packets=2 duration=\d+m?s)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    const size_t before = srv->s.proc->stdoutText().size();
    row.cause();
    // Its line, then a moment for a second one, should there be one.
    ASSERT_TRUE(waitForStdoutAfter(*srv->s.proc, before, "[INFO] ", 3s)) << srv->s.proc->stdoutText();
    std::this_thread::sleep_for(50ms);
    const std::string text = srv->s.proc->stdoutText().substr(before);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(row.line))) << lines[0];
  }
  // A reset by a client and a clean close are part of a client's life: no line.
  const size_t before = srv->s.proc->stdoutText().size();
  unnamed.conn->close(/*reset=*/true);
  crowd[0].conn->close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv->s.proc->stdoutText().substr(before), "");
}

// Without --log-level the output is the banner and the stopping line, whatever happens.
TEST(OperatorLines, NoneWithoutTheFlag) {
  RunningServer s = startServer({"--mock-echo", "--host=127.0.0.1",
                                 "--token=" + std::string(kTestToken),
                                 "--max-sessions-per-address=1"});
  ASSERT_TRUE(s);
  const std::string banner = s.proc->stdoutText();
  Client c = connectClient(s.port, 2);
  Client d = connectClient(s.port, 3);
  ASSERT_TRUE(c.conn && d.conn);
  ASSERT_EQ(c.open("wrong")->errorText(), "authentication failed");
  ASSERT_TRUE(openedLimit(*c.open(std::string(kTestToken))));
  EXPECT_EQ(d.open(std::string(kTestToken))->errorText(), "too many sessions from this address");
  EXPECT_EQ(c.echo(100), "");
  ASSERT_TRUE(isClosedReply(*c.call(closeMsg(c.sid))));
  ASSERT_TRUE(c.conn->sendRaw(Bytes(16, 'x')));  // a whole header with the wrong magic
  EXPECT_TRUE(c.conn->closedByPeer(3s));
  s.proc->signal(SIGTERM);
  ASSERT_EQ(s.proc->wait(10s), 0);
  EXPECT_EQ(s.proc->stdoutText(), banner + "Stopping VexlorTCP VPN server...\n");
}

// A whole-line JSON object's fields, each as its text (strings without their quotes).
std::map<std::string, std::string> fieldsOf(const std::string& object) {
  std::map<std::string, std::string> f;
  const std::regex field(R"re("([a-z_0-9]+)":("([^"]*)"|[^,}]*))re");
  for (auto it = std::sregex_iterator(object.begin(), object.end(), field);
       it != std::sregex_iterator(); ++it) {
    f[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  }
  return f;
}

// The session objects of a /sessions reply, by name.
std::map<std::string, std::map<std::string, std::string>> sessionsByName(const std::string& body) {
  std::map<std::string, std::map<std::string, std::string>> out;
  const std::regex object(R"(\{[^{}]*\})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), object);
       it != std::sregex_iterator(); ++it) {
    auto f = fieldsOf(it->str());
    out[f["name"]] = f;
  }
  return out;
}

std::string httpBody(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

TEST(SessionList, FollowsTheTrafficAndPrintsAsATable) {
  auto srv = startNamed({});
  ASSERT_TRUE(srv);
  Client alice = connectClient(srv->s.port, 2);
  Client bob = connectClient(srv->s.port, 3);
  ASSERT_TRUE(alice.conn && bob.conn);
  ASSERT_TRUE(openedLimit(*alice.open(kAliceSecret)));
  ASSERT_TRUE(openedEither(bob.open(kBobSecret, kBulkMagic)));
  for (size_t size : {100, 200, 300}) ASSERT_EQ(alice.echo(size), "");

  auto reply = httpExchange(srv->metricsPort, "GET /sessions HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u) << *reply;
  auto list = sessionsByName(httpBody(*reply));
  ASSERT_EQ(list.size(), 2u) << *reply;
  const std::map<std::string, std::string> wantAlice = {
      {"id", tagOf(alice.sid)},
      {"name", "alice"},
      {"peer", "127.0.0.1:" + std::to_string(alice.conn->localPort())},
      {"ipv4", "10.123.0.2"},
      {"ipv6", "fd7a:5665:786c:6f72::2"},
      {"up_bytes", "600"},
      {"up_packets", "3"},
      {"down_bytes", "600"},
      {"down_packets", "3"},
      {"mode", "base"},
      {"tls", "false"},
  };
  for (const auto& [k, v] : wantAlice) EXPECT_EQ(list["alice"][k], v) << k;
  EXPECT_LT(std::stod(list["alice"]["idle_seconds"]), 5.0);
  EXPECT_TRUE(std::regex_match(list["alice"]["opened_at"],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << list["alice"]["opened_at"];
  EXPECT_EQ(list["bob"]["mode"], "bulk");
  EXPECT_EQ(list["bob"]["up_packets"], "0");
  EXPECT_EQ(list["bob"]["peer"], "127.0.0.1:" + std::to_string(bob.conn->localPort()));

  // The command prints the same sessions as a table.
  auto cmd = Subprocess::start({serverBinary(), "sessions",
                                "--metrics-listen=127.0.0.1:" + std::to_string(srv->metricsPort)});
  ASSERT_TRUE(cmd);
  ASSERT_EQ(cmd->wait(10s), 0) << cmd->stderrText();
  const std::string table = cmd->stdoutText();
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << table;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(ID +NAME +PEER +IPV4 +IPV6 +OPENED \(UTC\) +UP +DOWN +IDLE +MODE +TLS)")))
      << lines[0];
  const std::string aliceRow = lines[1].find("alice") != std::string::npos ? lines[1] : lines[2];
  EXPECT_TRUE(std::regex_match(
      aliceRow, std::regex(tagOf(alice.sid) + R"( +alice +127\.0\.0\.1:\d+ +10\.123\.0\.2 +)"
                           R"(fd7a:5665:786c:6f72::2 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +600 B +)"
                           R"(600 B +\d+s +base +no)")))
      << aliceRow;

  // --json prints the endpoint's JSON itself; a server that is not there is an error.
  auto json = Subprocess::start({serverBinary(), "sessions", "--json",
                                 "--metrics-listen=:" + std::to_string(srv->metricsPort)});
  ASSERT_TRUE(json);
  ASSERT_EQ(json->wait(10s), 0) << json->stderrText();
  EXPECT_EQ(sessionsByName(json->stdoutText()).size(), 2u) << json->stdoutText();
  auto none = Subprocess::start({serverBinary(), "sessions",
                                 "--metrics-listen=127.0.0.1:" + std::to_string(freeTcpPort())});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->wait(10s), 1);
  EXPECT_NE(none->stderrText().find("/sessions: connect: Connection refused"), std::string::npos)
      << none->stderrText();

  // A closed session leaves the list.
  ASSERT_TRUE(isClosedReply(*bob.call(closeMsg(bob.sid))));
  auto after = httpExchange(srv->metricsPort, "GET /sessions HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(after);
  list = sessionsByName(httpBody(*after));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.count("bob"), 0u);
}

// The pin --print-pin prints is the one the two openssl commands make, for the key kinds a
// certificate is usually made with.
TEST(PrintPin, MatchesTheOpensslPipeline) {
  TempDir dir;
  struct Case {
    const char* kind;
    std::string newkey;
  } cases[] = {
      {"EC P-256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"},
      {"RSA 2048", "-newkey rsa:2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string cert = dir.path() + "/cert.pem";
    const std::string key = dir.path() + "/key.pem";
    auto req = Subprocess::start(
        {"/bin/sh", "-c",
         "openssl req -x509 " + c.newkey + " -nodes -days 825 -subj /CN=vpn.example.net "
         "-addext subjectAltName=DNS:vpn.example.net -keyout " + key + " -out " + cert +
         " 2>/dev/null"});
    ASSERT_TRUE(req);
    ASSERT_EQ(req->wait(30s), 0) << req->stderrText();
    auto pipeline = Subprocess::start(
        {"/bin/sh", "-c",
         "openssl x509 -in " + cert + " -pubkey -noout | openssl pkey -pubin -outform der | sha256sum"});
    ASSERT_TRUE(pipeline);
    ASSERT_EQ(pipeline->wait(30s), 0) << pipeline->stderrText();
    const std::string summed = pipeline->stdoutText();  // "<hex>  -\n"
    ASSERT_GE(summed.size(), 64u);
    const std::string hex = summed.substr(0, 64);

    auto pin = Subprocess::start({serverBinary(), "--print-pin", "--tls-cert", cert});
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->wait(10s), 0) << pin->stderrText();
    EXPECT_EQ(pin->stdoutText(), hex + "\n");
    EXPECT_EQ(pin->stderrText(), "");
  }
  auto without = Subprocess::start({serverBinary(), "--print-pin"});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->wait(10s), 2);
  EXPECT_EQ(without->stderrText(), "--print-pin needs --tls-cert FILE\n");
}

}  // namespace
}  // namespace vx::testing
