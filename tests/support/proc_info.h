// What a test can learn about a running process from /proc, and the descriptor limit of the
// test process itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vx::testing {

// Resident set size (VmRSS) and its peak so far (VmHWM) in KiB; nullopt when the process
// is gone.
std::optional<long> rssKiB(pid_t pid);
std::optional<long> peakRssKiB(pid_t pid);

// The TCP connections of process `pid` that are established towards `remotePort` on this
// host, counted from its descriptors and the kernel's socket tables.
int establishedConnectionsTo(pid_t pid, uint16_t remotePort);

// Raises the soft RLIMIT_NOFILE of this process as far as the hard limit allows; returns
// the soft limit in force afterwards.
long raiseDescriptorLimit();

}  // namespace vx::testing
