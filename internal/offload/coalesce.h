// Receive offload in user space: consecutive TCP segments of one flow joined into one
// super-packet before they are written to a TUN device that takes segmentation offload, so
// that the kernel handles one large packet where it would handle dozens (as a NIC's
// receive offload does). Pure, one owner at a time.
//
// A segment joins the super-packet in the making when it follows on from it: the same
// addresses, ports, IP fields (IPv4: the identification one more, or unchanged with DF;
// IPv6: the same flow label), acknowledgement, window and TCP options; flags ACK, and PSH
// only on the last segment; its sequence number right after the bytes held; its payload no
// larger than the first's, and the one before it exactly the first's size. Anything else
// (another flow, other protocols, a segment with SYN, FIN, RST, URG, ECE or CWR, no
// payload) ends the super-packet and goes on by itself, so the order of the packets is
// kept exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/offload/gso.h"

namespace vx::offload {

class Coalescer {
 public:
  // maxBytes: the largest super-packet made (at most 65535).
  explicit Coalescer(OffloadSink emit, size_t maxBytes = 65535);

  // A plain packet with complete checksums. What it ends is emitted first; a packet that
  // cannot join anything is emitted at once with a plain header.
  void add(std::span<const uint8_t> packet);
  // Emits what is held.
  void flush();

  // Packets held in the super-packet in the making.
  size_t held() const { return segments_; }

 private:
  bool joins(std::span<const uint8_t> p, const PacketShape& s) const;
  void start(std::span<const uint8_t> p, const PacketShape& s);

  OffloadSink emit_;
  size_t maxBytes_;
  std::vector<uint8_t> buf_;
  PacketShape shape_;
  size_t segments_ = 0;
  size_t segmentSize_ = 0;  // the first segment's payload
  size_t lastPayload_ = 0;
  uint32_t nextSeq_ = 0;
  uint16_t lastId_ = 0;
};

}  // namespace vx::offload
