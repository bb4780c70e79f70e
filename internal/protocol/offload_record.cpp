#include "internal/protocol/offload_record.h"

namespace vx::protocol {

namespace {

using offload::GsoType;
using offload::OffloadHeader;

constexpr uint8_t kKindChecksum = 1, kKindTcp4 = 2, kKindTcp6 = 3, kKindUdp = 4;
constexpr uint8_t kKindEcn = 0x80;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

void PutOffloadPrefix(const OffloadHeader& h, uint8_t* out) {
  if (h.plain()) {
    out[0] = 0;
    return;
  }
  uint8_t kind = kKindChecksum;
  switch (h.gso) {
    case GsoType::None: kind = kKindChecksum; break;
    case GsoType::TcpV4: kind = kKindTcp4; break;
    case GsoType::TcpV6: kind = kKindTcp6; break;
    case GsoType::UdpL4: kind = kKindUdp; break;
  }
  out[0] = static_cast<uint8_t>(kind | (h.ecn ? kKindEcn : 0));
  put16(out + 1, h.segmentSize);
  put16(out + 3, h.headerLength);
  put16(out + 5, h.checksumStart);
  put16(out + 7, h.checksumOffset);
}

Result<OffloadRecord> ParseOffloadRecord(ByteView body) {
  const Error bad = Error::make("bad VPN offload record");
  if (body.empty()) return bad;
  OffloadRecord r;
  const uint8_t kind = body[0];
  if (kind == 0) {
    if (body.size() < kOffloadPrefixPlain + 1) return bad;
    r.packet = body.subspan(kOffloadPrefixPlain);
    return r;
  }
  if (body.size() < kOffloadPrefixFull + 1) return bad;
  OffloadHeader& h = r.header;
  h.needsChecksum = true;  // every kind but plain has a partial checksum
  h.ecn = (kind & kKindEcn) != 0;
  switch (kind & ~kKindEcn) {
    case kKindChecksum: h.gso = GsoType::None; break;
    case kKindTcp4: h.gso = GsoType::TcpV4; break;
    case kKindTcp6: h.gso = GsoType::TcpV6; break;
    case kKindUdp: h.gso = GsoType::UdpL4; break;
    default: return bad;
  }
  h.segmentSize = get16(body.data() + 1);
  h.headerLength = get16(body.data() + 3);
  h.checksumStart = get16(body.data() + 5);
  h.checksumOffset = get16(body.data() + 7);
  r.packet = body.subspan(kOffloadPrefixFull);
  return r;
}

}  // namespace vx::protocol
