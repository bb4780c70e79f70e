// The server's metrics in the Prometheus text exposition format (version 0.0.4): a
// snapshot of the diagnostics record's counters, taken with atomic loads only, and its text.
// Reading them costs the packet path nothing: the packet path only does the atomic adds it
// does anyway.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"

namespace vx::server {

struct MetricsSnapshot {
  int64_t sessions = 0;
  int64_t connections = 0;
  uint64_t upPackets = 0;
  uint64_t downPackets = 0;
  uint64_t upBytes = 0;
  uint64_t downBytes = 0;
  uint64_t dropped = 0;
  uint64_t authFailures = 0;
  uint64_t refusedSource = 0;
  uint64_t refusedDestination = 0;
  uint64_t refusedMalformed = 0;
  uint64_t sessionsOpened = 0;
  uint64_t sessionsExpired = 0;
  uint64_t acceptErrors = 0;
  uint64_t logLinesDropped = 0;
  std::array<uint64_t, kLimitCount> limitHits{};  // by Limit
  // With TLS on only; a server without TLS shows no TLS metric.
  bool tls = false;
  uint64_t tlsHandshakes = 0;
  uint64_t tlsHandshakeFailures = 0;
  uint64_t tlsPlainRefused = 0;
  // With --proxy-protocol only.
  bool proxy = false;
  uint64_t proxyAccepted = 0;
  uint64_t proxyUntrusted = 0;
  uint64_t proxyMissing = 0;
  uint64_t proxyMalformed = 0;
  uint64_t proxyTimedOut = 0;
};

// Each counter read on its own, like the STATS line: not one consistent instant.
MetricsSnapshot takeMetricsSnapshot(const debugStats& d, uint64_t logLinesDropped);

// The exposition text: every metric with its # HELP and # TYPE lines.
std::string formatMetrics(const MetricsSnapshot& s, std::string_view version);

// One named client's figures: its sessions now and since the start, their traffic.
struct ClientSample {
  std::string name;
  int64_t sessions = 0;
  uint64_t opened = 0;
  uint64_t upPackets = 0;
  uint64_t upBytes = 0;
  uint64_t downPackets = 0;
  uint64_t downBytes = 0;
};
// The named clients in use, in the file's order: one series each, so their number is
// bounded by the credentials in the tokens file.
std::vector<ClientSample> takeClientSamples(const CredentialStore& credentials);

// The per-client families, labelled client="NAME"; nothing for an empty list (a server
// without --tokens-file shows none of them).
std::string formatClientMetrics(const std::vector<ClientSample>& clients);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view v);

}  // namespace vx::server
