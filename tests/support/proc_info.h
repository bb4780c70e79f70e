// What a test can learn about a running process from /proc, and the descriptor limit of the
// test process itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

// VX_SANITIZED_BUILD is defined in an ASan or TSan build (g++ or clang), where memory and
// descriptor figures of a process say little about the program as shipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VX_SANITIZED_BUILD 1
#endif
#endif

namespace vx::testing {

// Resident set size (VmRSS) and its peak so far (VmHWM) in KiB; nullopt when the process
// is gone.
std::optional<long> rssKiB(pid_t pid);
std::optional<long> peakRssKiB(pid_t pid);

// CPU time the process has used, user and system together, in seconds; nullopt when it is
// gone.
std::optional<double> cpuSeconds(pid_t pid);

// The memory of every TCP socket of the host, in pages: the "mem" field of the TCP line of
// /proc/net/sockstat (what tcp_mem limits); -1 when it cannot be read.
long hostTcpMemPages();

// The TCP connections of process `pid` that are established towards `remotePort` on this
// host, counted from its descriptors and the kernel's socket tables.
int establishedConnectionsTo(pid_t pid, uint16_t remotePort);

// Raises the soft RLIMIT_NOFILE of this process as far as the hard limit allows; returns
// the soft limit in force afterwards.
long raiseDescriptorLimit();

}  // namespace vx::testing
