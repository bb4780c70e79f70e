// The lanes capability's own request (docs/protocol.md, "Lanes"): PULL NEXT, the batched
// download of a session spread over several connections. Its reply is BATCH DATA or EMPTY
// (bulk.h). Pure functions, like bulk.h.
#pragma once

#include <cstdint>

#include "internal/common/error.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::protocol {

inline constexpr uint8_t kCmdPullNext = 0x37;
inline constexpr size_t kPullNextSize = 30;

// What a PULL NEXT asks for: packets not handed out before, or those handed out from
// `again` on once more.
enum class PullNextMode : uint8_t { fresh = 0, again = 1 };

struct VPNPullNext {
  VPNSessionID sid{};
  uint32_t ack = 0;  // cumulative, kNoAck for none
  PullNextMode mode = PullNextMode::fresh;
  uint32_t again = 0;   // with PullNextMode::again: the first packet wanted once more
  uint32_t budget = 0;  // bytes of packet data wanted, at least 1
};
// "bad VPN PULL NEXT" (not 30 bytes, another first byte, a mode other than 0 or 1, `again`
// not 0 in mode 0), "bad VPN PULL NEXT budget" (budget 0).
Result<VPNPullNext> ParseVPNPullNext(ByteView payload);
// "invalid VPN PULL NEXT" for a budget of 0.
Result<Bytes> BuildVPNPullNext(const VPNPullNext& m);

}  // namespace vx::protocol
