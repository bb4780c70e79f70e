#include "internal/offload/coalesce.h"

#include <cstring>

#include "internal/offload/checksum.h"
#include "internal/offload/wire_bytes.h"

namespace vx::offload {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kTcpPsh = 0x08, kTcpAck = 0x10;

// A TCP segment that may be joined: whole headers, only ACK (and PSH) set, some payload.
bool candidate(std::span<const uint8_t> p, const PacketShape& s) {
  if (s.protocol != kTcp || s.transportHeader == 0) return false;
  if (s.version == 4 && s.ipHeader != 20) return false;  // no IPv4 options
  const uint8_t flags = p[s.ipHeader + 13];
  if ((flags & ~kTcpPsh) != kTcpAck) return false;
  return p.size() > s.ipHeader + s.transportHeader;
}

}  // namespace

Coalescer::Coalescer(OffloadSink emit, size_t maxBytes)
    : emit_(std::move(emit)), maxBytes_(maxBytes > 65535 ? 65535 : maxBytes) {
  buf_.reserve(maxBytes_);
}

bool Coalescer::joins(std::span<const uint8_t> p, const PacketShape& s) const {
  if (segments_ == 0 || s.version != shape_.version || s.ipHeader != shape_.ipHeader ||
      s.transportHeader != shape_.transportHeader) {
    return false;
  }
  const size_t hdr = s.ipHeader + s.transportHeader;
  const size_t payload = p.size() - hdr;
  if (payload > segmentSize_ || lastPayload_ != segmentSize_) return false;
  if (buf_.size() + payload > maxBytes_) return false;
  const uint8_t* a = buf_.data();
  const uint8_t* b = p.data();
  if (s.version == 4) {
    // Version, header length and TOS; flags (DF) and fragment offset; TTL and protocol;
    // the addresses. Lengths, identification and checksum differ.
    if (a[0] != b[0] || a[1] != b[1] || std::memcmp(a + 6, b + 6, 4) != 0 ||
        std::memcmp(a + 12, b + 12, 8) != 0) {
      return false;
    }
    const uint16_t id = be16(b + 4);
    const bool df = (be16(b + 6) & 0x4000) != 0;
    if (id != uint16_t(lastId_ + 1) && !(df && id == lastId_)) return false;
  } else {
    // Version, traffic class and flow label; next header and hop limit; the addresses.
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  }
  const uint8_t* ta = a + s.ipHeader;
  const uint8_t* tb = b + s.ipHeader;
  // Ports; acknowledgement, data offset; window; options. Sequence, flags and checksum
  // are looked at apart.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 ||
      std::memcmp(ta + 18, tb + 18, s.transportHeader - 18) != 0) {
    return false;
  }
  if ((ta[13] & kTcpPsh) != 0) return false;  // a push ended the run
  return be32(tb + 4) == nextSeq_;
}

void Coalescer::start(std::span<const uint8_t> p, const PacketShape& s) {
  buf_.assign(p.begin(), p.end());
  shape_ = s;
  segments_ = 1;
  segmentSize_ = p.size() - s.ipHeader - s.transportHeader;
  lastPayload_ = segmentSize_;
  nextSeq_ = be32(p.data() + s.ipHeader + 4) + static_cast<uint32_t>(segmentSize_);
  lastId_ = s.version == 4 ? be16(p.data() + 4) : 0;
}

void Coalescer::add(std::span<const uint8_t> p) {
  Result<PacketShape> shape = ShapeOf(p);
  if (!shape || !candidate(p, *shape)) {
    flush();
    emit_(OffloadHeader{}, p);
    return;
  }
  const PacketShape& s = *shape;
  if (!joins(p, s)) {
    flush();
    start(p, s);
    return;
  }
  const size_t hdr = s.ipHeader + s.transportHeader;
  const size_t payload = p.size() - hdr;
  buf_.insert(buf_.end(), p.begin() + static_cast<ptrdiff_t>(hdr), p.end());
  // A push on the last segment is the super-packet's push.
  buf_[s.ipHeader + 13] |= p[s.ipHeader + 13] & kTcpPsh;
  ++segments_;
  lastPayload_ = payload;
  nextSeq_ += static_cast<uint32_t>(payload);
  if (s.version == 4) lastId_ = be16(p.data() + 4);
}

void Coalescer::flush() {
  if (segments_ == 0) return;
  if (segments_ == 1) {  // as it came, checksums and all
    segments_ = 0;
    emit_(OffloadHeader{}, buf_);
    return;
  }
  const PacketShape& s = shape_;
  uint8_t* o = buf_.data();
  const size_t size = buf_.size();
  if (s.version == 4) {
    put16(o + 2, static_cast<uint16_t>(size));
    put16(o + 10, 0);
    put16(o + 10, static_cast<uint16_t>(~onesSum(std::span<const uint8_t>(o, s.ipHeader))));
  } else {
    put16(o + 4, static_cast<uint16_t>(size - 40));
  }
  const size_t l4len = size - s.ipHeader;
  const std::span<const uint8_t> src = s.version == 4 ? std::span<const uint8_t>(o + 12, 4)
                                                      : std::span<const uint8_t>(o + 8, 16);
  const std::span<const uint8_t> dst = s.version == 4 ? std::span<const uint8_t>(o + 16, 4)
                                                      : std::span<const uint8_t>(o + 24, 16);
  // Partial: the kernel completes each segment's checksum when it cuts them.
  put16(o + s.ipHeader + 16, pseudoHeaderSum(src, dst, kTcp, static_cast<uint32_t>(l4len)));
  OffloadHeader h;
  h.needsChecksum = true;
  h.gso = s.version == 4 ? GsoType::TcpV4 : GsoType::TcpV6;
  h.headerLength = static_cast<uint16_t>(s.ipHeader + s.transportHeader);
  h.segmentSize = static_cast<uint16_t>(segmentSize_);
  h.checksumStart = static_cast<uint16_t>(s.ipHeader);
  h.checksumOffset = 16;
  segments_ = 0;
  emit_(h, buf_);
}

}  // namespace vx::offload
