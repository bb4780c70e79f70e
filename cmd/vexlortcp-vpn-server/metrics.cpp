#include "cmd/vexlortcp-vpn-server/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "internal/common/output.h"

namespace vx::server {

MetricsSnapshot takeMetricsSnapshot(const debugStats& d, uint64_t logLinesDropped) {
  constexpr auto r = std::memory_order_relaxed;
  MetricsSnapshot s;
  s.sessions = d.activeSessions.load(r);
  s.connections = d.activeConns.load(r);
  s.upPackets = d.upPackets.load(r);
  s.downPackets = d.downPackets.load(r);
  s.upBytes = d.upBytes.load(r);
  s.downBytes = d.downBytes.load(r);
  s.dropped = d.dropped.load(r);
  s.authFailures = d.authFailures.load(r);
  s.refusedSource = d.refusedSource.load(r);
  s.refusedDestination = d.refusedDestination.load(r);
  s.refusedMalformed = d.refusedMalformed.load(r);
  s.sessionsOpened = d.sessionsOpened.load(r);
  s.sessionsExpired = d.sessionsExpired.load(r);
  s.acceptErrors = d.acceptErrors.load(r);
  s.logLinesDropped = logLinesDropped;
  for (size_t i = 0; i < kLimitCount; ++i) s.limitHits[i] = d.limits.hits[i].load(r);
  if (d.tls != nullptr) {
    s.tls = true;
    s.tlsHandshakes = d.tls->handshakes.load(r);
    s.tlsHandshakeFailures = d.tls->handshakeFailures.load(r);
    s.tlsPlainRefused = d.tls->plainRefused.load(r);
  }
  if (d.proxy != nullptr) {
    s.proxy = true;
    s.proxyAccepted = d.proxy->accepted.load(r);
    s.proxyUntrusted = d.proxy->untrusted.load(r);
    s.proxyMissing = d.proxy->missing.load(r);
    s.proxyMalformed = d.proxy->malformed.load(r);
    s.proxyTimedOut = d.proxy->timedOut.load(r);
  }
  return s;
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += strprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void gauge(std::string& out, const char* name, const char* help, int64_t v) {
  family(out, name, "gauge", help);
  out += strprintf("%s %" PRId64 "\n", name, v);
}

void counter(std::string& out, const char* name, const char* help, uint64_t v) {
  family(out, name, "counter", help);
  out += strprintf("%s %" PRIu64 "\n", name, v);
}

}  // namespace

std::vector<ClientSample> takeClientSamples(const CredentialStore& credentials) {
  constexpr auto r = std::memory_order_relaxed;
  std::vector<ClientSample> out;
  for (const auto& c : credentials.namedClients()) {
    out.push_back({c->name, c->sessions.load(r), c->opened.load(r), c->traffic.upPackets.load(r),
                   c->traffic.upBytes.load(r), c->traffic.downPackets.load(r),
                   c->traffic.downBytes.load(r)});
  }
  return out;
}

std::string formatClientMetrics(const std::vector<ClientSample>& clients) {
  if (clients.empty()) return {};
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const ClientSample&);
  };
  static constexpr Family kFamilies[] = {
      {"vexlortcp_client_sessions", "gauge", "VPN sessions of the client registered now.",
       [](const ClientSample& c) { return static_cast<uint64_t>(std::max<int64_t>(c.sessions, 0)); }},
      {"vexlortcp_client_sessions_opened_total", "counter",
       "VPN sessions the client opened since the start.", [](const ClientSample& c) { return c.opened; }},
      {"vexlortcp_client_up_packets_total", "counter",
       "Uploaded IP packets of the client's sessions taken by the intake.",
       [](const ClientSample& c) { return c.upPackets; }},
      {"vexlortcp_client_up_bytes_total", "counter",
       "Bytes of the packets in vexlortcp_client_up_packets_total.",
       [](const ClientSample& c) { return c.upBytes; }},
      {"vexlortcp_client_down_packets_total", "counter",
       "Return IP packets queued for the client's sessions.",
       [](const ClientSample& c) { return c.downPackets; }},
      {"vexlortcp_client_down_bytes_total", "counter",
       "Bytes of the packets in vexlortcp_client_down_packets_total.",
       [](const ClientSample& c) { return c.downBytes; }},
  };
  std::string out;
  for (const Family& f : kFamilies) {
    family(out, f.name, f.type, f.help);
    for (const ClientSample& c : clients) {
      out += strprintf("%s{client=\"%s\"} %" PRIu64 "\n", f.name, escapeLabelValue(c.name).c_str(),
                       f.value(c));
    }
  }
  return out;
}

std::string formatMetrics(const MetricsSnapshot& s, std::string_view version) {
  std::string out;
  out.reserve(3072);
  gauge(out, "vexlortcp_sessions", "VPN sessions registered now.", s.sessions);
  gauge(out, "vexlortcp_connections", "TCP connections being served now.", s.connections);
  counter(out, "vexlortcp_up_packets_total",
          "Uploaded IP packets reassembled and taken by the intake.", s.upPackets);
  counter(out, "vexlortcp_down_packets_total", "Return IP packets queued for a session.",
          s.downPackets);
  counter(out, "vexlortcp_up_bytes_total", "Bytes of the packets in vexlortcp_up_packets_total.",
          s.upBytes);
  counter(out, "vexlortcp_down_bytes_total",
          "Bytes of the packets in vexlortcp_down_packets_total.", s.downBytes);
  counter(out, "vexlortcp_dropped_packets_total",
          "Return IP packets dropped because the session's queue was full.", s.dropped);
  counter(out, "vexlortcp_auth_failures_total", "OPEN requests refused for a wrong token.",
          s.authFailures);
  family(out, "vexlortcp_refused_packets_total", "counter",
         "Uploaded IP packets refused by the intake, by reason.");
  out += strprintf("vexlortcp_refused_packets_total{reason=\"source\"} %" PRIu64 "\n",
                   s.refusedSource);
  out += strprintf("vexlortcp_refused_packets_total{reason=\"destination\"} %" PRIu64 "\n",
                   s.refusedDestination);
  out += strprintf("vexlortcp_refused_packets_total{reason=\"malformed\"} %" PRIu64 "\n",
                   s.refusedMalformed);
  counter(out, "vexlortcp_sessions_opened_total", "VPN sessions registered since the start.",
          s.sessionsOpened);
  counter(out, "vexlortcp_sessions_expired_total",
          "VPN sessions removed by the expiry sweep after their idle time-out.", s.sessionsExpired);
  counter(out, "vexlortcp_accept_errors_total",
          "Failed accepts on the VPN listener (descriptors or buffers exhausted and the like).",
          s.acceptErrors);
  counter(out, "vexlortcp_log_lines_dropped_total",
          "Output lines dropped because standard output did not keep up.", s.logLinesDropped);
  family(out, "vexlortcp_limit_hits_total", "counter",
         "Times each of the server's limits was hit (a refusal, a wait, a close), by limit.");
  for (size_t i = 0; i < kLimitCount; ++i) {
    out += strprintf("vexlortcp_limit_hits_total{limit=\"%s\"} %" PRIu64 "\n",
                     std::string(limitName(static_cast<Limit>(i))).c_str(), s.limitHits[i]);
  }
  if (s.tls) {
    counter(out, "vexlortcp_tls_handshakes_total", "TLS handshakes completed.", s.tlsHandshakes);
    counter(out, "vexlortcp_tls_handshake_failures_total",
            "Connections that began TLS but did not complete the handshake (a client that "
            "refused the certificate, a bad or cut handshake, its time-out).",
            s.tlsHandshakeFailures);
    counter(out, "vexlortcp_tls_plain_refused_total",
            "Connections closed at their first byte for not speaking TLS (--tls-required).",
            s.tlsPlainRefused);
  }
  if (s.proxy) {
    counter(out, "vexlortcp_proxy_headers_total",
            "PROXY headers taken from the load balancers of --proxy-from.", s.proxyAccepted);
    family(out, "vexlortcp_proxy_refused_total", "counter",
           "Connections closed for their PROXY header, by reason: a header from a source not "
           "in --proxy-from, none from one in it, a header that breaks the format or was cut "
           "short, or one that did not come in time.");
    const std::pair<const char*, uint64_t> reasons[] = {{"untrusted", s.proxyUntrusted},
                                                        {"missing", s.proxyMissing},
                                                        {"malformed", s.proxyMalformed},
                                                        {"timeout", s.proxyTimedOut}};
    for (const auto& [reason, n] : reasons) {
      out += strprintf("vexlortcp_proxy_refused_total{reason=\"%s\"} %" PRIu64 "\n", reason, n);
    }
  }
  family(out, "vexlortcp_build_info", "gauge", "The server's version; the value is always 1.");
  out += "vexlortcp_build_info{version=\"" + escapeLabelValue(version) + "\"} 1\n";
  return out;
}

}  // namespace vx::server
