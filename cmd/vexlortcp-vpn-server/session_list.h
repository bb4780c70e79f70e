// The session list of the metrics endpoint (GET /sessions): what one session looks like at
// one moment, and the list as JSON or as a table for a person. Pure functions over plain
// values; the registry takes the snapshots (vpnManager::listSessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::server {

struct SessionSnapshot {
  std::string id;    // the short session tag: the first 4 bytes of the identifier, in hex
  std::string name;  // the client's credential; empty for the unnamed one
  std::string peer;  // host:port of the connection that opened the session
  std::string ipv4;
  std::string ipv6;
  std::chrono::system_clock::time_point openedAt;
  uint64_t upBytes = 0;
  uint64_t upPackets = 0;
  uint64_t downBytes = 0;
  uint64_t downPackets = 0;
  double idleSeconds = 0;  // since the session's last request or queued packet
  bool bulk = false;
  bool tls = false;
};

// {"sessions":[{...}, ...]}: the fields under the names of the table's columns in JSON's
// lower case (id, name, peer, ipv4, ipv6, opened_at as RFC 3339 UTC, up_bytes, up_packets,
// down_bytes, down_packets, idle_seconds, mode "base" or "bulk", tls true or false).
std::string sessionsJSON(const std::vector<SessionSnapshot>& list);

// One header line and one line per session, columns padded to line up; the unnamed client
// shows as "-", bytes with binary units. A line saying there is none for an empty list.
std::string sessionsTable(const std::vector<SessionSnapshot>& list);

// 1023 B, 1.0 KiB, 12.5 MiB, ...
std::string humanBytes(uint64_t bytes);

// RFC 3339 in UTC to the second: 2024-05-01T10:00:03Z.
std::string utcText(std::chrono::system_clock::time_point t);

}  // namespace vx::server
