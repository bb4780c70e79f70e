// Batch records with their offload header, for a bulk session that negotiated segmentation
// offload (docs/protocol.md, "Segmentation offload"): every record of its PUSH BATCH and
// BATCH DATA messages carries a small prefix before the packet, so that a TCP or UDP
// super-packet standing for many segments crosses the tunnel as one record. Pure functions.
//
// A record: its length (2, the packet's bytes alone, 1 to 65535), then its body:
//   kind (1): 0 a plain packet, nothing more; else the low 3 bits 1 checksum only (the
//             transport checksum is partial), 2 TCP over IPv4, 3 TCP over IPv6, 4 UDP; 0x80
//             ECN (TCP: the first segment carries CWR); other bits 0
//   with a kind other than 0: segment size (2), header length (2), checksum start (2),
//             checksum offset (2), as the packet's headers put them
//   the packet
// The prefix's size follows from the kind byte alone, so a batch's records can be told
// apart before any prefix is read in full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/common/error.h"
#include "internal/offload/gso.h"
#include "internal/protocol/messages.h"

namespace vx::protocol {

inline constexpr size_t kOffloadPrefixPlain = 1;
inline constexpr size_t kOffloadPrefixFull = 9;
// The largest packet a record takes, behind any prefix.
inline constexpr size_t kMaxOffloadRecordPacket = 0xFFFF;

// The prefix's size for this header, or for a prefix that begins with this kind byte.
inline size_t OffloadPrefixSize(const offload::OffloadHeader& h) {
  return h.plain() ? kOffloadPrefixPlain : kOffloadPrefixFull;
}
inline size_t OffloadPrefixSizeOf(uint8_t kind) {
  return kind == 0 ? kOffloadPrefixPlain : kOffloadPrefixFull;
}

// Writes the prefix (OffloadPrefixSize bytes) at `out`.
void PutOffloadPrefix(const offload::OffloadHeader& h, uint8_t* out);

struct OffloadRecord {
  offload::OffloadHeader header;
  ByteView packet;  // a view into the record
};

// A record's body, its prefix and its packet. "bad VPN offload record": a body too short
// for its prefix or without packet bytes, an unknown kind or bits set that mean nothing.
// The header is taken as written; whether it fits the packet is the intake's check
// (CheckOffload).
Result<OffloadRecord> ParseOffloadRecord(ByteView body);

}  // namespace vx::protocol
