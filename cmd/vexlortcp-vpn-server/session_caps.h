// What a bulk session's capabilities exchange settled (dispatch_caps.h): the bits granted
// and the parameters each of them runs with. Plain data: the session keeps the one record
// its first CAPS settled and hands out copies.
#pragma once

#include <cstdint>

namespace vx::server {

// What this server grants, from its flags; fixed at start-up and read by every thread.
struct CapsSettings {
  // Segmentation offload across the tunnel (--bulk-offload): large segments as one record.
  bool offload = true;
};

struct SessionCaps {
  uint32_t bits = 0;  // protocol::kCap... granted to the session
  bool has(uint32_t bit) const { return (bits & bit) != 0; }
};

}  // namespace vx::server
