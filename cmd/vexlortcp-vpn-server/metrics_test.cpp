#include "cmd/vexlortcp-vpn-server/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vexlortcp-vpn-server/metrics_http.h"

namespace vx::server {
namespace {

// The exposition text parsed the way a scraper reads it: per family its HELP and TYPE, and
// the samples that follow them.
struct Family {
  std::string help, type;
  std::map<std::string, std::string> samples;  // name with labels -> value
};

std::map<std::string, Family> parseExposition(const std::string& text, std::string* problem) {
  std::map<std::string, Family> out;
  std::istringstream in(text);
  std::string current;
  const std::regex help(R"(# HELP ([a-z_]+) (.+))"), type(R"(# TYPE ([a-z_]+) (counter|gauge))");
  const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="(?:[^"\\]|\\.)*"\})? (-?[0-9]+))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      current = m[1];
      if (out.count(current) != 0) *problem += "family twice: " + current + "\n";
      out[current].help = m[2];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != current || out[current].help.empty()) *problem += "TYPE not after HELP: " + line + "\n";
      out[current].type = m[2];
    } else if (std::regex_match(line, m, sample)) {
      if (m[1] != current || out[current].type.empty()) *problem += "sample outside its family: " + line + "\n";
      out[current].samples[m[1].str() + m[2].str()] = m[3];
    } else {
      *problem += "bad line: " + line + "\n";
    }
  }
  return out;
}

TEST(Metrics, EveryNameWithHelpTypeAndItsValue) {
  MetricsSnapshot s;
  s.sessions = 3;
  s.connections = 9;
  s.upPackets = 10;
  s.downPackets = 11;
  s.upBytes = 1000;
  s.downBytes = 1100;
  s.dropped = 2;
  s.authFailures = 4;
  s.refusedSource = 5;
  s.refusedDestination = 6;
  s.refusedMalformed = 7;
  s.sessionsOpened = 8;
  s.sessionsExpired = 1;
  s.acceptErrors = 12;
  s.logLinesDropped = 13;
  s.upBytes = 18446744073709551615ull;  // a counter near its wrap prints whole
  s.tls = true;
  s.tlsHandshakes = 14;
  s.tlsHandshakeFailures = 15;
  s.tlsPlainRefused = 16;
  s.proxy = true;
  s.proxyAccepted = 20;
  s.proxyUntrusted = 21;
  s.proxyMissing = 22;
  s.proxyMalformed = 23;
  s.proxyTimedOut = 24;
  for (size_t i = 0; i < kLimitCount; ++i) s.limitHits[i] = 100 + i;
  std::string problem;
  const auto f = parseExposition(formatMetrics(s, "1.2.3"), &problem);
  EXPECT_EQ(problem, "");
  struct Want {
    const char* family;
    const char* type;
    const char* sample;
    const char* value;
  };
  const Want wants[] = {
      {"vexlortcp_sessions", "gauge", "vexlortcp_sessions", "3"},
      {"vexlortcp_connections", "gauge", "vexlortcp_connections", "9"},
      {"vexlortcp_up_packets_total", "counter", "vexlortcp_up_packets_total", "10"},
      {"vexlortcp_down_packets_total", "counter", "vexlortcp_down_packets_total", "11"},
      {"vexlortcp_up_bytes_total", "counter", "vexlortcp_up_bytes_total", "18446744073709551615"},
      {"vexlortcp_down_bytes_total", "counter", "vexlortcp_down_bytes_total", "1100"},
      {"vexlortcp_dropped_packets_total", "counter", "vexlortcp_dropped_packets_total", "2"},
      {"vexlortcp_auth_failures_total", "counter", "vexlortcp_auth_failures_total", "4"},
      {"vexlortcp_refused_packets_total", "counter", "vexlortcp_refused_packets_total{reason=\"source\"}", "5"},
      {"vexlortcp_refused_packets_total", "counter", "vexlortcp_refused_packets_total{reason=\"destination\"}", "6"},
      {"vexlortcp_refused_packets_total", "counter", "vexlortcp_refused_packets_total{reason=\"malformed\"}", "7"},
      {"vexlortcp_sessions_opened_total", "counter", "vexlortcp_sessions_opened_total", "8"},
      {"vexlortcp_sessions_expired_total", "counter", "vexlortcp_sessions_expired_total", "1"},
      {"vexlortcp_accept_errors_total", "counter", "vexlortcp_accept_errors_total", "12"},
      {"vexlortcp_log_lines_dropped_total", "counter", "vexlortcp_log_lines_dropped_total", "13"},
      {"vexlortcp_tls_handshakes_total", "counter", "vexlortcp_tls_handshakes_total", "14"},
      {"vexlortcp_tls_handshake_failures_total", "counter", "vexlortcp_tls_handshake_failures_total", "15"},
      {"vexlortcp_tls_plain_refused_total", "counter", "vexlortcp_tls_plain_refused_total", "16"},
      {"vexlortcp_proxy_headers_total", "counter", "vexlortcp_proxy_headers_total", "20"},
      {"vexlortcp_proxy_refused_total", "counter", "vexlortcp_proxy_refused_total{reason=\"untrusted\"}", "21"},
      {"vexlortcp_proxy_refused_total", "counter", "vexlortcp_proxy_refused_total{reason=\"missing\"}", "22"},
      {"vexlortcp_proxy_refused_total", "counter", "vexlortcp_proxy_refused_total{reason=\"malformed\"}", "23"},
      {"vexlortcp_proxy_refused_total", "counter", "vexlortcp_proxy_refused_total{reason=\"timeout\"}", "24"},
      {"vexlortcp_build_info", "gauge", "vexlortcp_build_info{version=\"1.2.3\"}", "1"},
  };
  size_t samples = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.sample);
    auto it = f.find(w.family);
    ASSERT_NE(it, f.end());
    EXPECT_EQ(it->second.type, w.type);
    EXPECT_FALSE(it->second.help.empty());
    auto v = it->second.samples.find(w.sample);
    ASSERT_NE(v, it->second.samples.end());
    EXPECT_EQ(v->second, w.value);
  }
  // One sample per limit, by its name.
  auto limits = f.find("vexlortcp_limit_hits_total");
  ASSERT_NE(limits, f.end());
  EXPECT_EQ(limits->second.type, "counter");
  for (size_t i = 0; i < kLimitCount; ++i) {
    const std::string name(limitName(static_cast<Limit>(i)));
    auto v = limits->second.samples.find("vexlortcp_limit_hits_total{limit=\"" + name + "\"}");
    ASSERT_NE(v, limits->second.samples.end()) << name;
    EXPECT_EQ(v->second, std::to_string(100 + i));
  }
  for (const auto& [name, fam] : f) samples += fam.samples.size();
  EXPECT_EQ(samples, std::size(wants) + kLimitCount) << "no sample beyond the listed ones";

  // A server without TLS shows no TLS metric, as its STATS line shows no TLS field; one
  // without PROXY headers none of theirs.
  s.tls = false;
  s.proxy = false;
  const std::string plain = formatMetrics(s, "1.2.3");
  EXPECT_EQ(plain.find("vexlortcp_tls_"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("vexlortcp_proxy_"), std::string::npos) << plain;
  const auto pf = parseExposition(plain, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(pf.size(), f.size() - 5);
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(escapeLabelValue(R"(a"b\c)" "\n"), R"(a\"b\\c\n)");
  const std::string text = formatMetrics({}, "x\"}\n");
  EXPECT_NE(text.find("vexlortcp_build_info{version=\"x\\\"}\\n\"} 1\n"), std::string::npos) << text;
}

TEST(Metrics, SnapshotReadsTheRecord) {
  debugStats d;
  d.activeSessions = 2;
  d.refusedSource = 3;
  d.sessionsExpired = 4;
  const MetricsSnapshot s = takeMetricsSnapshot(d, 5);
  EXPECT_EQ(s.sessions, 2);
  EXPECT_EQ(s.refusedSource, 3u);
  EXPECT_EQ(s.sessionsExpired, 4u);
  EXPECT_EQ(s.logLinesDropped, 5u);
  EXPECT_FALSE(s.tls);
  tlsCounters t;
  t.handshakes = 6;
  t.handshakeFailures = 7;
  t.plainRefused = 8;
  d.tls = &t;
  const MetricsSnapshot withTLS = takeMetricsSnapshot(d, 0);
  EXPECT_TRUE(withTLS.tls);
  EXPECT_EQ(withTLS.tlsHandshakes, 6u);
  EXPECT_EQ(withTLS.tlsHandshakeFailures, 7u);
  EXPECT_EQ(withTLS.tlsPlainRefused, 8u);
  EXPECT_FALSE(withTLS.proxy);
  proxyCounters p;
  p.accepted = 9;
  p.untrusted = 10;
  p.missing = 11;
  p.malformed = 12;
  p.timedOut = 13;
  d.proxy = &p;
  const MetricsSnapshot withProxy = takeMetricsSnapshot(d, 0);
  EXPECT_TRUE(withProxy.proxy);
  EXPECT_EQ(withProxy.proxyAccepted, 9u);
  EXPECT_EQ(withProxy.proxyUntrusted, 10u);
  EXPECT_EQ(withProxy.proxyMissing, 11u);
  EXPECT_EQ(withProxy.proxyMalformed, 12u);
  EXPECT_EQ(withProxy.proxyTimedOut, 13u);
}

TEST(MetricsHttp, RepliesByRequestLine) {
  const auto body = [] { return std::string("metric 1\n"); };
  std::atomic<bool> stopping(false);
  const std::vector<HttpRoute> routes = metricsRoutes({body, &stopping});
  struct Case {
    std::string head;
    std::string statusLine;
    std::string body;  // what follows the headers
  };
  const std::string metricsText = "metric 1\n";
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*", "HTTP/1.1 200 OK", metricsText},
      {"GET /metrics HTTP/1.0", "HTTP/1.1 200 OK", metricsText},
      {"GET /metrics?name[]=x HTTP/1.1", "HTTP/1.1 200 OK", metricsText},
      {"GET /metrics HTTP/1.1\nHost: x", "HTTP/1.1 200 OK", metricsText},  // bare line feeds
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", ""},
      {"GET /healthz HTTP/1.1\r\nHost: lb", "HTTP/1.1 200 OK", "ok\n"},
      {"GET /healthz?probe=1 HTTP/1.0", "HTTP/1.1 200 OK", "ok\n"},
      {"HEAD /healthz HTTP/1.1", "HTTP/1.1 200 OK", ""},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", "404 Not Found\n"},
      {"HEAD / HTTP/1.1", "HTTP/1.1 404 Not Found", ""},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", "404 Not Found\n"},
      {"GET /healthz/ HTTP/1.1", "HTTP/1.1 404 Not Found", "404 Not Found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3", "HTTP/1.1 405 Method Not Allowed",
       "405 Method Not Allowed\n"},
      {"DELETE /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "405 Method Not Allowed\n"},
      {"PUT /healthz HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "405 Method Not Allowed\n"},
      {"GET /metrics HTTP/2.0", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"GET /metrics", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"GET  /metrics HTTP/1.1", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"GET /metrics HTTP/1.1 extra", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"GET /met\x01rics HTTP/1.1", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"\x16\x03\x01\x02", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},  // TLS to a plain port
      {std::string("GET /metrics\0 HTTP/1.1", 22), "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string r = httpReply(c.head, routes);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.statusLine);
    const size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string headers = r.substr(0, end + 2);
    EXPECT_NE(headers.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(end + 4), c.body);
    if (c.head.find("/metrics") != std::string::npos && c.statusLine == "HTTP/1.1 200 OK") {
      EXPECT_NE(headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      EXPECT_NE(headers.find("\r\nContent-Length: 9\r\n"), std::string::npos);
    }
    if (c.statusLine.find("405") != std::string::npos) {
      EXPECT_NE(headers.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    }
  }
  // A scrape's reply, byte for byte: what dashboards and scrapers have read all along.
  EXPECT_EQ(httpReply("GET /metrics HTTP/1.1", routes),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\nmetric 1\n");

  // Once the server is stopping, the health check says so; the counters are still served.
  stopping = true;
  EXPECT_EQ(httpReply("GET /healthz HTTP/1.1", routes),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\nstopping\n");
  EXPECT_EQ(httpReply("HEAD /healthz HTTP/1.1", routes).rfind("HTTP/1.1 503 ", 0), 0u);
  EXPECT_EQ(httpReply("GET /metrics HTTP/1.1", routes).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Without a state to read it is always healthy.
  EXPECT_EQ(httpReply("GET /healthz HTTP/1.1", metricsRoutes({body, nullptr})).rfind(
                "HTTP/1.1 200 OK\r\n", 0),
            0u);
}

// /sessions is a row of the table only where the server has sessions to list: JSON, or
// the table with ?format=table; a server without the source answers 404 as before.
TEST(MetricsHttp, SessionsRoute) {
  const auto body = [] { return std::string("metric 1\n"); };
  SessionSnapshot one;
  one.id = "0a1b2c3d";
  one.name = "alice";
  const std::vector<HttpRoute> routes =
      metricsRoutes({body, nullptr, [one] { return std::vector<SessionSnapshot>{one}; }});
  const std::string json = httpReply("GET /sessions HTTP/1.1", routes);
  EXPECT_EQ(json.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u) << json;
  EXPECT_NE(json.find("\r\n\r\n{\"sessions\":[{\"id\":\"0a1b2c3d\",\"name\":\"alice\""),
            std::string::npos)
      << json;
  for (const char* target : {"/sessions?format=table", "/sessions?x=1&format=table"}) {
    const std::string table = httpReply(std::string("GET ") + target + " HTTP/1.1", routes);
    EXPECT_EQ(table.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n", 0), 0u);
    EXPECT_NE(table.find("\r\n\r\nID        NAME"), std::string::npos) << table;
  }
  // Only the whole part counts.
  EXPECT_NE(httpReply("GET /sessions?format=tables HTTP/1.1", routes).find("{\"sessions\""),
            std::string::npos);
  EXPECT_NE(httpReply("GET /sessions?xformat=table HTTP/1.1", routes).find("{\"sessions\""),
            std::string::npos);
  EXPECT_EQ(httpReply("HEAD /sessions HTTP/1.1", routes).find("{"), std::string::npos);
  EXPECT_EQ(httpReply("POST /sessions HTTP/1.1", routes).rfind("HTTP/1.1 405 ", 0), 0u);
  EXPECT_EQ(httpReply("GET /sessions HTTP/1.1", metricsRoutes({body, nullptr})).rfind(
                "HTTP/1.1 404 ", 0),
            0u);
}

// One series per named client and family, in the file's order; none at all without named
// clients, so the base server's exposition is unchanged.
TEST(Metrics, ClientFamilies) {
  EXPECT_EQ(formatClientMetrics({}), "");
  const std::string text = formatClientMetrics(
      {{"alice", 2, 5, 10, 1000, 20, 2000}, {"bob", 0, 1, 0, 0, 3, 300}});
  EXPECT_EQ(text,
            "# HELP vexlortcp_client_sessions VPN sessions of the client registered now.\n"
            "# TYPE vexlortcp_client_sessions gauge\n"
            "vexlortcp_client_sessions{client=\"alice\"} 2\n"
            "vexlortcp_client_sessions{client=\"bob\"} 0\n"
            "# HELP vexlortcp_client_sessions_opened_total VPN sessions the client opened since the start.\n"
            "# TYPE vexlortcp_client_sessions_opened_total counter\n"
            "vexlortcp_client_sessions_opened_total{client=\"alice\"} 5\n"
            "vexlortcp_client_sessions_opened_total{client=\"bob\"} 1\n"
            "# HELP vexlortcp_client_up_packets_total Uploaded IP packets of the client's sessions taken by the intake.\n"
            "# TYPE vexlortcp_client_up_packets_total counter\n"
            "vexlortcp_client_up_packets_total{client=\"alice\"} 10\n"
            "vexlortcp_client_up_packets_total{client=\"bob\"} 0\n"
            "# HELP vexlortcp_client_up_bytes_total Bytes of the packets in vexlortcp_client_up_packets_total.\n"
            "# TYPE vexlortcp_client_up_bytes_total counter\n"
            "vexlortcp_client_up_bytes_total{client=\"alice\"} 1000\n"
            "vexlortcp_client_up_bytes_total{client=\"bob\"} 0\n"
            "# HELP vexlortcp_client_down_packets_total Return IP packets queued for the client's sessions.\n"
            "# TYPE vexlortcp_client_down_packets_total counter\n"
            "vexlortcp_client_down_packets_total{client=\"alice\"} 20\n"
            "vexlortcp_client_down_packets_total{client=\"bob\"} 3\n"
            "# HELP vexlortcp_client_down_bytes_total Bytes of the packets in vexlortcp_client_down_packets_total.\n"
            "# TYPE vexlortcp_client_down_bytes_total counter\n"
            "vexlortcp_client_down_bytes_total{client=\"alice\"} 2000\n"
            "vexlortcp_client_down_bytes_total{client=\"bob\"} 300\n");
}

// The head reader gives the same outcome however the bytes are split into reads: whole,
// in two at every point, and a byte at a time.
TEST(MetricsHttp, HeadReaderOutcomeDoesNotDependOnTheReads) {
  using State = HttpHeadReader::State;
  struct Case {
    const char* name;
    std::string bytes;
    size_t max;
    State state;
    std::string head;  // when complete
  };
  const std::string head16 = "GET / HTTP/1.1\nA";  // 16 bytes, the request line whole
  const Case cases[] = {
      {"a scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 8192, State::kComplete,
       "GET /metrics HTTP/1.1\r\nHost: x"},
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\n", 8192, State::kComplete, "GET / HTTP/1.1\nA: b"},
      {"bytes after the blank line are not the head's", "GET / HTTP/1.1\r\n\r\nGET /x\r\n\r\n",
       8192, State::kComplete, "GET / HTTP/1.1"},
      {"a blank line first", "\r\n\r\nGET", 8192, State::kComplete, ""},
      {"nothing", "", 8192, State::kEmpty, ""},
      {"part of a request line", "GET /metr", 8192, State::kRequestLine, ""},
      {"a request line and part of a header", "GET / HTTP/1.1\r\nHost", 8192, State::kHeaders, ""},
      {"a head of exactly the limit", head16 + "\n\n", 16, State::kComplete, head16},
      {"a head of exactly the limit, CR LF", head16 + "\r\n\r\n", 16, State::kComplete, head16},
      {"a head one past the limit", head16 + "b\n\n", 16, State::kTooLarge, ""},
      {"past the limit, and a blank line might still start within it", head16 + "bcd", 16,
       State::kHeaders, ""},
      {"past the limit, and no blank line can start within it", head16 + "bcde", 16,
       State::kTooLarge, ""},
      {"a request line longer than the limit", std::string(100, 'G'), 16, State::kTooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> splits = {{c.bytes}};
    for (size_t i = 1; i < c.bytes.size(); ++i) splits.push_back({c.bytes.substr(0, i), c.bytes.substr(i)});
    std::vector<std::string> bytewise;
    for (char ch : c.bytes) bytewise.emplace_back(1, ch);
    splits.push_back(bytewise);
    for (const auto& reads : splits) {
      HttpHeadReader r(c.max);
      for (const std::string& part : reads) r.feed(part);
      ASSERT_EQ(r.state(), c.state) << reads.size() << " reads";
      if (c.state == State::kComplete) {
        EXPECT_EQ(r.head(), c.head);
      }
      EXPECT_EQ(r.requestLineDone(), c.state == State::kHeaders || c.state == State::kComplete);
    }
  }
  // Once decided, later bytes change nothing.
  HttpHeadReader done(8192);
  done.feed("GET / HTTP/1.1\n\n");
  EXPECT_EQ(done.feed("X-More: 1\r\n\r\n"), State::kComplete);
  EXPECT_EQ(done.head(), "GET / HTTP/1.1");
  HttpHeadReader large(4);
  EXPECT_EQ(large.feed("GET /metrics"), State::kTooLarge);
  EXPECT_EQ(large.feed("\n\n"), State::kTooLarge);
}

// The endpoint itself on loopback, with short deadlines: the health check follows the
// server's state, a connection that sends nothing is answered 408 at the first-byte
// deadline, and one that has begun its request at the deadline for the whole request.
TEST(MetricsHttp, EndpointOnLoopback) {
  using asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  std::atomic<bool> stopping(false);
  MetricsHttpLimits limits;
  limits.firstByteTimeout = std::chrono::milliseconds(200);
  limits.requestTimeout = std::chrono::milliseconds(900);
  std::atomic<bool> loopEnded(false);
  asio::co_spawn(io,
                 metricsAcceptLoop(acceptor, [&io] { return io.get_executor(); },
                                   metricsRoutes({[] { return std::string("m 1\n"); }, &stopping}),
                                   limits, nullptr),
                 [&loopEnded](std::exception_ptr) { loopEnded = true; });
  std::thread runner([&io] { io.run(); });

  asio::io_context clientIo;
  // Everything the endpoint sends after `request` until it closes.
  auto exchange = [&](const std::string& request) {
    tcp::socket s(clientIo);
    s.connect(at);
    if (!request.empty()) asio::write(s, asio::buffer(request));
    std::string out;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  };
  const std::string okReply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nok\n";
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n"), okReply);
  stopping = true;
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503 Service Unavailable\r\n", 0),
            0u);

  struct Slow {
    const char* name;
    std::string sent;
    std::chrono::milliseconds atLeast, below;
  };
  const Slow slow[] = {
      {"nothing sent", "", std::chrono::milliseconds(180), std::chrono::milliseconds(700)},
      {"a request begun", "GET /hea", std::chrono::milliseconds(850), std::chrono::milliseconds(1500)},
  };
  for (const Slow& c : slow) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    const std::string r = exchange(c.sent);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << r;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }

  asio::post(io, [&acceptor] { acceptor.close(); });
  runner.join();  // the loop ends with its listener, and nothing else is left to run
  EXPECT_TRUE(loopEnded);
}

// Connections spread over two io threads, a table of four places: idle ones give way to
// newcomers whichever thread they are on, a scrape is served beside them, and the ones
// left are answered 408 at the first-byte deadline.
TEST(MetricsHttp, IdleConnectionsGiveWayAcrossThreads) {
  using asio::ip::tcp;
  asio::io_context io[2];
  tcp::acceptor acceptor(io[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  MetricsHttpLimits limits;
  limits.maxConnections = 4;
  limits.maxPerSource = 0;
  limits.firstByteTimeout = std::chrono::milliseconds(300);
  size_t next = 0;
  asio::co_spawn(io[0],
                 metricsAcceptLoop(acceptor, [&] { return io[next++ % 2].get_executor(); },
                                   metricsRoutes({[] { return std::string("m 1\n"); }, nullptr}),
                                   limits, nullptr),
                 asio::detached);
  auto work = asio::make_work_guard(io[1]);
  std::thread other([&io] { io[1].run(); });
  std::thread first([&io] { io[0].run(); });

  asio::io_context clientIo;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 10; ++i) {
    idle.emplace_back(clientIo);
    idle.back().connect(at);
  }
  auto readAll = [](tcp::socket& s) {
    std::string out;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  };
  // The first six lost their places to the last four, and were closed without a word.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(readAll(idle[size_t(i)]), "") << i;
  {
    tcp::socket s(clientIo);
    s.connect(at);
    asio::write(s, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n\r\n")));
    const std::string r = readAll(s);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  }
  // The scrape took the place of the oldest idle one left; the other three ran out of time.
  EXPECT_EQ(readAll(idle[6]), "");
  for (int i = 7; i < 10; ++i) {
    EXPECT_EQ(readAll(idle[size_t(i)]).rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << i;
  }

  asio::post(io[0], [&acceptor] { acceptor.close(); });
  first.join();
  work.reset();
  other.join();
}

// A balancer's health check: one source, one request at a time, the next one sent the
// moment the last answer has ended. Its place must be free by then, or a source with one
// place is refused now and then (the server seems down to the balancer). The connections
// run on a thread other than the accept loop's, so the next accept can come in between a
// connection's close and the end of its coroutine.
TEST(MetricsHttp, TheNextCheckFromOneSourceFindsThePlaceOfTheLastFree) {
  using asio::ip::tcp;
  asio::io_context io[2];
  tcp::acceptor acceptor(io[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  MetricsHttpLimits limits;
  limits.maxConnections = 1;
  limits.maxPerSource = 1;
  asio::co_spawn(io[0],
                 metricsAcceptLoop(acceptor, [&] { return io[1].get_executor(); },
                                   metricsRoutes({[] { return std::string("m 1\n"); }, nullptr}),
                                   limits, nullptr),
                 asio::detached);
  auto work = asio::make_work_guard(io[1]);
  std::thread conns([&io] { io[1].run(); });
  std::thread accepts([&io] { io[0].run(); });

  asio::io_context clientIo;
  int refused = 0;
  // Bounded by count; each exchange takes well under a millisecond on loopback.
  for (int i = 0; i < 2000; ++i) {
    tcp::socket s(clientIo);
    s.connect(at);
    asio::write(s, asio::buffer(std::string("GET /healthz HTTP/1.1\r\n\r\n")));
    std::string r;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(r), ec);
    if (r.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) ++refused;
  }
  EXPECT_EQ(refused, 0) << "of 2000 checks";

  asio::post(io[0], [&acceptor] { acceptor.close(); });
  accepts.join();
  work.reset();
  conns.join();
}

TEST(MetricsHttp, ListenAddressForms) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int64_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9153", "127.0.0.1", 9153},
      {"[::1]:9153", "::1", 9153},
      {":9153", "", 9153},
      {"localhost:1", "localhost", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1:-80", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:0x50", nullptr, 0},
      {"::1:9153", nullptr, 0},
      {"[::1]9153", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<MetricsListen> r = parseMetricsListen(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message().rfind(std::string("--metrics-listen ") + c.text + ": ", 0), 0u)
          << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// A scrape whose body throws ends that connection alone, and is reported: the next scrape
// is answered.
TEST(MetricsHttp, AnExceptionEndsItsConnectionIsReportedAndTheEndpointGoesOn) {
  using asio::ip::tcp;
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  debugStats debug;
  int scrapes = 0;
  auto body = [&scrapes]() -> std::string {
    if (scrapes++ == 0) throw std::runtime_error("out of luck");
    return "metric 1\n";
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io,
                 metricsAcceptLoop(acceptor, [&io] { return io.get_executor(); },
                                   metricsRoutes({body, nullptr}), MetricsHttpLimits{}, &debug),
                 rethrow);
  std::vector<std::string> replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          tcp::socket s(io);
          co_await s.async_connect(at, asio::use_awaitable);
          const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
          co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
          std::string got;
          auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kAsTuple);
          (void)ec;  // the end of the stream, or a reset
          (void)n;
          replies.push_back(got);
        }
        acceptor.close();
      },
      rethrow);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], "");
  EXPECT_EQ(replies[1].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies[1];
  EXPECT_EQ(debug.errors.load(), 1u);
}

}  // namespace
}  // namespace vx::server
