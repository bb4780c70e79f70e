// The diagnostics record: logging switches, start time and atomic counters, shared by every
// server task. No lock guards it: the switches and `started` are written before any task
// starts, counters are atomic, and each line is one write to standard output.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "cmd/vexlortcp-vpn-server/limits.h"
#include "internal/common/duration.h"

namespace vx::server {

// The server's TLS counters, when TLS is on: one atomic add each at its site in the
// connection's start (conn.cpp).
struct tlsCounters {
  std::atomic<uint64_t> handshakes{0};         // TLS handshakes completed
  std::atomic<uint64_t> handshakeFailures{0};  // begun (first byte 0x16) but not completed
  std::atomic<uint64_t> plainRefused{0};       // base connections closed by --tls-required
};

// With --proxy-protocol: the PROXY headers taken, and the connections refused for theirs.
struct proxyCounters {
  std::atomic<uint64_t> accepted{0};   // headers from a balancer in --proxy-from
  std::atomic<uint64_t> untrusted{0};  // a header from a source not in --proxy-from
  std::atomic<uint64_t> missing{0};    // a balancer's connection that began without one
  std::atomic<uint64_t> malformed{0};  // a header that breaks the format, or was cut short
  std::atomic<uint64_t> timedOut{0};   // a header that did not come whole in time
};

// Packets and bytes each way, for one session or one client: relaxed atomic adds beside the
// server-wide counters of debugStats, counted at the same places.
struct TrafficCounters {
  std::atomic<uint64_t> upPackets{0};
  std::atomic<uint64_t> upBytes{0};
  std::atomic<uint64_t> downPackets{0};
  std::atomic<uint64_t> downBytes{0};
  // `packets` as the kernel counts them: a large segment as the packets it stands for.
  void countUp(uint64_t bytes, uint64_t packets = 1) {
    upPackets.fetch_add(packets, std::memory_order_relaxed);
    upBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Takes back what countUp counted of packets that a later write refused.
  void uncountUp(uint64_t bytes, uint64_t packets) {
    upPackets.fetch_sub(packets, std::memory_order_relaxed);
    upBytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  void countDown(uint64_t bytes, uint64_t packets = 1) {
    downPackets.fetch_add(packets, std::memory_order_relaxed);
    downBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
};

class OperatorLog;  // operator_log.h

struct debugStats {
  bool enabled = false;  // --debug: logf/errorf output and the STATS reporter
  bool packets = false;  // --debug-packets: packetf output
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<int64_t> activeConns{0};
  std::atomic<int64_t> activeSessions{0};
  std::atomic<uint64_t> upPackets{0};
  std::atomic<uint64_t> downPackets{0};
  std::atomic<uint64_t> upBytes{0};
  std::atomic<uint64_t> downBytes{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> errors{0};
  // For the metrics endpoint only; the STATS line keeps its fields.
  std::atomic<uint64_t> authFailures{0};        // OPEN with a wrong token
  std::atomic<uint64_t> refusedSource{0};       // intake: source not the session's address
  std::atomic<uint64_t> refusedDestination{0};  // intake: the egress policy refused it
  std::atomic<uint64_t> refusedMalformed{0};    // intake: not a well-formed IP packet
  std::atomic<uint64_t> sessionsOpened{0};      // new sessions registered
  std::atomic<uint64_t> sessionsExpired{0};     // sessions removed by the expiry sweep
  std::atomic<uint64_t> acceptErrors{0};        // failed accepts on the VPN listener
  // With TLS on: its counters. The STATS line ends with the refused base connections (a
  // server without TLS prints the line as before); the metrics show all three.
  const tlsCounters* tls = nullptr;
  // With --proxy-protocol: its counters, for the metrics.
  const proxyCounters* proxy = nullptr;
  // How often each of the server's limits was hit (limits.h).
  LimitCounters limits;
  // With --log-level info: the lines for an operator (operator_log.h); null: none, and the
  // output is the base server's.
  OperatorLog* oplog = nullptr;
};

// printf-style formats; "[DEBUG] " / "[PACKET] " / "[ERROR] " and a line feed are added.
// A null record does nothing (errorf does not even count).
void logf(debugStats* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void packetf(debugStats* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void errorf(debugStats* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The one place where a limit of limits.h is hit: counted in the record (none: nothing
// happens). The operator's line of the hit (operator_log.h, named by limitFlag) goes beside
// it where the hit has a detail to tell.
void limitHit(debugStats* d, Limit l);

// The text of an exception that escaped a task, quoted since it may hold anything.
std::string describeException(const std::exception_ptr& e);

// Reports an exception that escaped a task (the task itself has ended) through errorf as
// "TASK: TEXT"; nothing for a null `e`. For the completion handlers of co_spawn.
void logEscaped(debugStats* d, const char* task, const std::exception_ptr& e);

// The line written where standard output lost lines because its reader fell behind,
// line feed included: "[DEBUG] LOG DROPPED lines=12". Written whatever the switches: a
// reader must know that lines are missing.
std::string droppedLinesNotice(uint64_t dropped);

// The STATS line for the record at the given uptime (rounded to the nearest second, halves
// away from zero), line feed included.
std::string statsLine(debugStats& d, std::chrono::steady_clock::duration uptime);

// The statistics reporter: one STATS line per interval, the first one interval after start,
// on the coroutine's executor. Ticks that pass while a line is printed are not stored up
// (at most one waits). Runs until its timer is cancelled (io_context stopped or destroyed);
// a zero or negative interval returns at once.
asio::awaitable<void> statsLoop(debugStats& d, Duration interval);

}  // namespace vx::server
