#include "internal/protocol/lanes.h"

#include <cstring>

namespace vx::protocol {

Result<VPNPullNext> ParseVPNPullNext(ByteView payload) {
  if (payload.size() != kPullNextSize || payload[0] != kCmdPullNext) {
    return Error::make("bad VPN PULL NEXT");
  }
  const uint8_t* p = payload.data();
  VPNPullNext m;
  std::memcpy(m.sid.data(), p + 1, m.sid.size());
  m.ack = getU32(p + 17);
  const uint8_t mode = p[21];
  m.again = getU32(p + 22);
  m.budget = getU32(p + 26);
  if (mode > 1 || (mode == 0 && m.again != 0)) return Error::make("bad VPN PULL NEXT");
  m.mode = static_cast<PullNextMode>(mode);
  if (m.budget == 0) return Error::make("bad VPN PULL NEXT budget");
  return m;
}

Result<Bytes> BuildVPNPullNext(const VPNPullNext& m) {
  if (m.budget == 0) return Error::make("invalid VPN PULL NEXT");
  Bytes b(kPullNextSize);
  uint8_t* p = b.data();
  p[0] = kCmdPullNext;
  std::memcpy(p + 1, m.sid.data(), m.sid.size());
  putU32(p + 17, m.ack);
  p[21] = static_cast<uint8_t>(m.mode);
  putU32(p + 22, m.mode == PullNextMode::again ? m.again : 0);
  putU32(p + 26, m.budget);
  return b;
}

}  // namespace vx::protocol
