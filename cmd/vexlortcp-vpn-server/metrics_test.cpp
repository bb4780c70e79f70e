#include "cmd/vexlortcp-vpn-server/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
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
  for (const auto& [name, fam] : f) samples += fam.samples.size();
  EXPECT_EQ(samples, std::size(wants)) << "no sample beyond the listed ones";

  // A server without TLS shows no TLS metric, as its STATS line shows no TLS field.
  s.tls = false;
  const std::string plain = formatMetrics(s, "1.2.3");
  EXPECT_EQ(plain.find("vexlortcp_tls_"), std::string::npos) << plain;
  const auto pf = parseExposition(plain, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(pf.size(), f.size() - 3);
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
}

TEST(MetricsHttp, RepliesByRequestLine) {
  const auto body = [] { return std::string("metric 1\n"); };
  struct Case {
    std::string head;
    std::string statusLine;
    bool hasBody;  // the metrics text follows the headers
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*", "HTTP/1.1 200 OK", true},
      {"GET /metrics HTTP/1.0", "HTTP/1.1 200 OK", true},
      {"GET /metrics?name[]=x HTTP/1.1", "HTTP/1.1 200 OK", true},
      {"GET /metrics HTTP/1.1\nHost: x", "HTTP/1.1 200 OK", true},  // bare line feeds
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", false},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", false},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3", "HTTP/1.1 405 Method Not Allowed", false},
      {"DELETE /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", false},
      {"GET /metrics HTTP/2.0", "HTTP/1.1 400 Bad Request", false},
      {"GET /metrics", "HTTP/1.1 400 Bad Request", false},
      {"GET  /metrics HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
      {"GET /metrics HTTP/1.1 extra", "HTTP/1.1 400 Bad Request", false},
      {"GET /met\x01rics HTTP/1.1", "HTTP/1.1 400 Bad Request", false},
      {"", "HTTP/1.1 400 Bad Request", false},
      {"\x16\x03\x01\x02", "HTTP/1.1 400 Bad Request", false},  // TLS to a plain port
      {std::string("GET /metrics\0 HTTP/1.1", 22), "HTTP/1.1 400 Bad Request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string r = metricsHttpReply(c.head, body);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.statusLine);
    const size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string headers = r.substr(0, end + 2);
    EXPECT_NE(headers.find("\r\nConnection: close\r\n"), std::string::npos);
    if (c.statusLine == "HTTP/1.1 200 OK") {
      EXPECT_NE(headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      EXPECT_NE(headers.find("\r\nContent-Length: 9\r\n"), std::string::npos);
    }
    EXPECT_EQ(r.substr(end + 4) == "metric 1\n", c.hasBody);
    if (c.statusLine.find("405") != std::string::npos) {
      EXPECT_NE(headers.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    }
  }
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
                 metricsAcceptLoop(acceptor, [&io] { return io.get_executor(); }, body,
                                   MetricsHttpLimits{}, &debug),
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
