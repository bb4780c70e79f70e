// What a bulk session's capabilities exchange settled (dispatch_caps.h): the bits granted
// and the parameters each of them runs with. Plain data: the session keeps the one record
// its first CAPS settled and hands out copies.
#pragma once

#include <chrono>
#include <cstdint>

namespace vx::server {

// What this server grants, from its flags; fixed at start-up and read by every thread.
struct CapsSettings {
  // Lanes: connections per direction a session may use (1 or less: not granted), the
  // upload bytes one session may have held out of order, and its download bytes in flight
  // at most.
  int64_t maxLanes = 8;
  int64_t reorderBytes = 16 << 20;
  int64_t windowMax = 16 << 20;
  // A lanes session's return packets wait in one queue in their order (zero), or in a queue
  // served per inner flow that drops or marks what kept waiting longer than this.
  std::chrono::nanoseconds queueTarget{0};
  // Segmentation offload across the tunnel (--bulk-offload): large segments as one record.
  bool offload = true;
};

struct SessionCaps {
  uint32_t bits = 0;  // protocol::kCap... granted to the session
  bool has(uint32_t bit) const { return (bits & bit) != 0; }
  // Lanes, when granted.
  int64_t lanes = 1;
  int64_t reorderBytes = 0;
  int64_t windowMax = 0;
  std::chrono::nanoseconds queueTarget{0};
};

}  // namespace vx::server
