#include "internal/offload/gso.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/offload/checksum.h"
#include "internal/offload/wire_bytes.h"

namespace vx::offload {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFlagNeedsCsum = 1, kFlagDataValid = 2;
constexpr uint8_t kGsoEcn = 0x80;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

Error bad(const char* why) { return Error::make(std::string("bad offload header: ") + why); }

std::span<const uint8_t> srcOf(const PacketShape& s, const uint8_t* p) {
  return s.version == 4 ? std::span<const uint8_t>(p + 12, 4) : std::span<const uint8_t>(p + 8, 16);
}
std::span<const uint8_t> dstOf(const PacketShape& s, const uint8_t* p) {
  return s.version == 4 ? std::span<const uint8_t>(p + 16, 4) : std::span<const uint8_t>(p + 24, 16);
}

void setIPv4Checksum(uint8_t* ip, size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~onesSum(std::span<const uint8_t>(ip, ihl))));
}

// The IP length fields of a packet of `size` bytes cut from the original; IPv4 also its
// identification and header checksum.
void fixIP(const PacketShape& s, uint8_t* p, size_t size, uint16_t id) {
  if (s.version == 4) {
    put16(p + 2, static_cast<uint16_t>(size));
    put16(p + 4, id);
    setIPv4Checksum(p, s.ipHeader);
  } else {
    put16(p + 4, static_cast<uint16_t>(size - 40));
  }
}

// Segment i of n gets the original's TCP flags but FIN and PSH (last only) and CWR (first only).
uint8_t tcpFlagsFor(uint8_t flags, size_t i, size_t n) {
  if (i + 1 < n) flags &= uint8_t(~(kTcpFin | kTcpPsh));
  if (i > 0) flags &= uint8_t(~kTcpCwr);
  return flags;
}

// Cuts a checked gso packet into `pieces` pieces of `perPiece` segments each (the last may
// hold fewer) and hands each to emit with its index: the headers copied, each piece's IP
// length, identification (one more per segment it starts after) and header checksum, TCP
// sequence number and flags (FIN and PSH on the last piece, CWR on the first) or UDP
// length, and the transport checksum complete or, with `partial`, the pseudo-header's sum.
void cutInto(const OffloadHeader& h, std::span<const uint8_t> packet, size_t perPiece,
             size_t pieces, std::vector<uint8_t>& scratch, bool partial,
             const std::function<void(size_t, std::span<const uint8_t>)>& emit) {
  Result<PacketShape> shape = ShapeOf(packet);
  if (!shape) return;  // not checked: nothing sound to cut
  const PacketShape& s = *shape;
  const uint8_t* in = packet.data();
  const size_t hdr = h.headerLength;
  const size_t step = perPiece * h.segmentSize;
  const size_t payload = packet.size() - hdr;
  const uint16_t id0 = s.version == 4 ? be16(in + 4) : 0;
  const size_t l4 = s.ipHeader;
  const bool tcp = s.protocol == kTcp;
  const size_t csumAt = tcp ? 16 : 6;
  const uint32_t seq0 = tcp ? be32(in + l4 + 4) : 0;
  const uint8_t flags0 = tcp ? in[l4 + 13] : 0;
  for (size_t k = 0, off = 0; k < pieces; ++k, off += step) {
    const size_t len = std::min(step, payload - off);
    const size_t size = hdr + len;
    scratch.resize(size);
    uint8_t* o = scratch.data();
    std::memcpy(o, in, hdr);
    std::memcpy(o + hdr, in + hdr + off, len);
    fixIP(s, o, size, static_cast<uint16_t>(id0 + k * perPiece));
    uint8_t* t = o + l4;
    const size_t l4len = size - l4;
    if (tcp) {
      put32(t + 4, seq0 + static_cast<uint32_t>(off));
      t[13] = tcpFlagsFor(flags0, k, pieces);
    } else {
      put16(t + 4, static_cast<uint16_t>(l4len));
    }
    put16(t + csumAt, 0);
    const uint16_t pseudo =
        pseudoHeaderSum(srcOf(s, o), dstOf(s, o), s.protocol, static_cast<uint32_t>(l4len));
    put16(t + csumAt, partial ? pseudo
                              : finishChecksum(onesSum(std::span<const uint8_t>(t, l4len), pseudo)));
    emit(k, scratch);
  }
}

}  // namespace

Result<OffloadHeader> DecodeVnetHeader(std::span<const uint8_t, kVnetHeaderSize> in) {
  OffloadHeader h;
  const uint8_t flags = in[0];
  const uint8_t type = in[1];
  h.needsChecksum = (flags & kFlagNeedsCsum) != 0;
  (void)kFlagDataValid;  // a checksum the kernel has verified needs nothing from us
  h.ecn = (type & kGsoEcn) != 0;
  switch (type & ~kGsoEcn) {
    case 0: h.gso = GsoType::None; break;
    case 1: h.gso = GsoType::TcpV4; break;
    case 4: h.gso = GsoType::TcpV6; break;
    case 5: h.gso = GsoType::UdpL4; break;
    default: return bad("unknown segmentation type");
  }
  uint16_t f[4];
  std::memcpy(f, in.data() + 2, sizeof f);  // host order
  h.headerLength = f[0];
  h.segmentSize = f[1];
  h.checksumStart = f[2];
  h.checksumOffset = f[3];
  return h;
}

void EncodeVnetHeader(const OffloadHeader& h, std::span<uint8_t, kVnetHeaderSize> out) {
  out[0] = h.needsChecksum ? kFlagNeedsCsum : 0;
  out[1] = static_cast<uint8_t>(static_cast<uint8_t>(h.gso) | (h.ecn ? kGsoEcn : 0));
  const uint16_t f[4] = {h.headerLength, h.segmentSize, h.checksumStart, h.checksumOffset};
  std::memcpy(out.data() + 2, f, sizeof f);
}

Result<PacketShape> ShapeOf(std::span<const uint8_t> packet) {
  const uint8_t* p = packet.data();
  const size_t n = packet.size();
  PacketShape s;
  if (n == 0) return Error::make("empty IP packet");
  s.version = p[0] >> 4;
  bool fragment = false;
  if (s.version == 4) {
    if (n < 20) return Error::make("short IPv4 packet");
    s.ipHeader = size_t(p[0] & 0x0F) * 4;
    if (s.ipHeader < 20 || s.ipHeader > n) return Error::make("invalid IPv4 header length");
    if (be16(p + 2) != n) return Error::make("invalid IPv4 total length");
    fragment = (be16(p + 6) & 0x3FFF) != 0;  // more fragments, or an offset
    s.protocol = p[9];
  } else if (s.version == 6) {
    if (n < 40) return Error::make("short IPv6 packet");
    if (40 + size_t(be16(p + 4)) != n) return Error::make("invalid IPv6 payload length");
    s.ipHeader = 40;
    s.protocol = p[6];
  } else {
    return Error::make("unsupported IP version");
  }
  if (fragment) return s;
  if (s.protocol == kTcp && n >= s.ipHeader + 20) {
    const size_t doff = size_t(p[s.ipHeader + 12] >> 4) * 4;
    if (doff >= 20 && s.ipHeader + doff <= n) s.transportHeader = doff;
  } else if (s.protocol == kUdp && n >= s.ipHeader + 8) {
    s.transportHeader = 8;
  }
  return s;
}

Result<OffloadHeader> CheckOffload(const OffloadHeader& h, std::span<const uint8_t> packet,
                                   bool exact) {
  if (h.plain()) {
    if (exact && !(h == OffloadHeader{})) return bad("fields without offload");
    return OffloadHeader{};
  }
  Result<PacketShape> shape = ShapeOf(packet);
  if (!shape) return bad(shape.error().message().c_str());
  const PacketShape& s = *shape;
  if (s.transportHeader == 0 || (s.protocol != kTcp && s.protocol != kUdp)) {
    return bad("not a whole TCP or UDP packet");
  }
  OffloadHeader want = h;
  want.checksumStart = static_cast<uint16_t>(s.ipHeader);
  want.checksumOffset = s.protocol == kTcp ? 16 : 6;
  want.headerLength = static_cast<uint16_t>(s.ipHeader + s.transportHeader);
  if (!h.needsChecksum) return bad("segmentation without a partial checksum");
  switch (h.gso) {
    case GsoType::None:
      want.segmentSize = 0;
      if (h.ecn) return bad("ECN without segmentation");
      break;
    case GsoType::TcpV4:
    case GsoType::TcpV6:
      if (s.protocol != kTcp || s.version != (h.gso == GsoType::TcpV4 ? 4 : 6)) {
        return bad("segmentation type does not match the packet");
      }
      break;
    case GsoType::UdpL4:
      if (s.protocol != kUdp) return bad("segmentation type does not match the packet");
      if (h.ecn) return bad("ECN on UDP");
      break;
  }
  if (h.gso != GsoType::None) {
    if (h.segmentSize == 0) return bad("segment size 0");
    if (packet.size() <= want.headerLength) return bad("no payload to segment");
  }
  if (exact && !(want == h)) return bad("fields do not match the packet's headers");
  return want;
}

WireCount CountSegments(const OffloadHeader& h, size_t size) {
  if (h.gso == GsoType::None || size <= h.headerLength || h.segmentSize == 0) {
    return {1, size};
  }
  const size_t payload = size - h.headerLength;
  const uint64_t n = (payload + h.segmentSize - 1) / h.segmentSize;
  return {n, size + (n - 1) * h.headerLength};
}

void CompleteChecksum(const OffloadHeader& h, std::span<uint8_t> packet) {
  // Computed afresh rather than finished from the partial sum in the field: the result is
  // right whatever a peer left there.
  Result<PacketShape> shape = ShapeOf(packet);
  const size_t at = size_t(h.checksumStart) + h.checksumOffset;
  if (!shape || shape->transportHeader == 0 || at + 2 > packet.size()) return;
  uint8_t* p = packet.data();
  put16(p + at, 0);
  const size_t l4len = packet.size() - shape->ipHeader;
  const uint16_t pseudo = pseudoHeaderSum(srcOf(*shape, p), dstOf(*shape, p), shape->protocol,
                                          static_cast<uint32_t>(l4len));
  put16(p + at, finishChecksum(onesSum(packet.subspan(shape->ipHeader), pseudo)));
}

void Segment(const OffloadHeader& h, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch,
             const PacketSink& emit) {
  if (h.plain()) {
    emit(packet);
    return;
  }
  if (h.gso == GsoType::None) {
    scratch.assign(packet.begin(), packet.end());
    CompleteChecksum(h, scratch);
    emit(scratch);
    return;
  }
  if (packet.size() <= h.headerLength || h.segmentSize == 0) return;  // not checked
  const size_t n = (packet.size() - h.headerLength + h.segmentSize - 1) / h.segmentSize;
  cutInto(h, packet, 1, n, scratch, /*partial=*/false,
          [&](size_t, std::span<const uint8_t> p) { emit(p); });
}

void Split(const OffloadHeader& h, std::span<const uint8_t> packet, size_t maxBytes,
           std::vector<uint8_t>& scratch, const OffloadSink& emit) {
  const size_t hdr = h.headerLength;
  const size_t mss = h.segmentSize;
  if (packet.size() <= maxBytes || h.gso == GsoType::None || mss == 0 || maxBytes < hdr + mss) {
    emit(h, packet);
    return;
  }
  const size_t nSegs = (packet.size() - hdr + mss - 1) / mss;
  const size_t perPiece = (maxBytes - hdr) / mss;
  const size_t pieces = (nSegs + perPiece - 1) / perPiece;
  // Left partial, as the kernel expects of a packet it segments.
  cutInto(h, packet, perPiece, pieces, scratch, /*partial=*/true,
          [&](size_t k, std::span<const uint8_t> p) {
            OffloadHeader piece = h;
            if (k > 0) piece.ecn = false;  // CWR stays on the first
            emit(piece, p);
          });
}

}  // namespace vx::offload
