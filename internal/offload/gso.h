// Segmentation offload in user space: the offload header that travels with a large TCP or
// UDP "super-packet" (as the kernel's TUN device hands one over with IFF_VNET_HDR), its
// checks, and cutting such a packet into the packets it stands for. Pure functions, safe on
// any thread.
//
// A super-packet is one IP packet whose payload stands for several: the headers once, then
// the payload of every segment, each `segmentSize` bytes but the last. Its transport
// checksum may be left partial (`needsChecksum`): the field then holds the pseudo-header's
// sum and whoever sends it on completes it, as with NIC checksum offload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/common/error.h"

namespace vx::offload {

enum class GsoType : uint8_t {
  None = 0,
  TcpV4 = 1,  // TCP over IPv4, cut at segmentSize bytes of payload
  TcpV6 = 4,  // TCP over IPv6
  UdpL4 = 5,  // UDP over either, each segment a datagram of its own
};

struct OffloadHeader {
  bool needsChecksum = false;  // the transport checksum is partial (see above)
  GsoType gso = GsoType::None;
  bool ecn = false;            // TCP: the first segment carries CWR
  uint16_t headerLength = 0;   // IP and transport headers, in bytes
  uint16_t segmentSize = 0;    // payload bytes per segment (gso only)
  uint16_t checksumStart = 0;  // where the checksummed part begins: the transport header
  uint16_t checksumOffset = 0; // the checksum field's place in the transport header
  bool plain() const { return !needsChecksum && gso == GsoType::None; }
  bool operator==(const OffloadHeader&) const = default;
};

// The header the kernel's TUN device puts before every packet with IFF_VNET_HDR: 10 bytes,
// in the host's byte order.
inline constexpr size_t kVnetHeaderSize = 10;
// Unknown gso types, and the old UDP fragmentation offload, are refused: "bad offload header".
Result<OffloadHeader> DecodeVnetHeader(std::span<const uint8_t, kVnetHeaderSize> in);
void EncodeVnetHeader(const OffloadHeader& h, std::span<uint8_t, kVnetHeaderSize> out);

// What the headers of a packet say, for the offload checks and the cutting.
struct PacketShape {
  int version = 0;        // 4 or 6
  uint8_t protocol = 0;   // the transport protocol (IPv6: the first next header)
  size_t ipHeader = 0;    // bytes of the IP header (IPv4 with its options; IPv6 40)
  size_t transportHeader = 0;  // TCP with its options, UDP 8; 0 for other protocols
};

// Checks a packet against its offload header and returns the header as it should be, with
// headerLength, checksumStart and checksumOffset as the packet's headers put them:
// - the IP header whole, its length field equal to the packet's size, no IPv4 fragment;
// - a partial checksum only for TCP or UDP, its start at the transport header and its
//   offset at that protocol's checksum field;
// - a gso packet a TCP or UDP one of the type's IP version (IPv6 without extension
//   headers), with a partial checksum, a segment size of at least 1 and payload beyond the
//   headers.
// `exact`: the three fields must already be so (a header from a peer, which our own
// senders always write that way); otherwise they are taken from the packet (the kernel's
// header length counts what it keeps linear, which may be more). Refusals:
// "bad offload header: ..." with the reason.
Result<OffloadHeader> CheckOffload(const OffloadHeader& h, std::span<const uint8_t> packet,
                                   bool exact);

// The packet's shape, for a well-formed IP packet whose length fields match its size.
Result<PacketShape> ShapeOf(std::span<const uint8_t> packet);

// How many packets a checked super-packet stands for (1 for one that is not gso), and
// their bytes together, headers repeated: how the kernel counts what it segments.
struct WireCount {
  uint64_t packets = 1;
  uint64_t bytes = 0;
};
WireCount CountSegments(const OffloadHeader& checked, size_t packetSize);

using PacketSink = std::function<void(std::span<const uint8_t>)>;
using OffloadSink = std::function<void(const OffloadHeader&, std::span<const uint8_t>)>;

// Cuts a checked super-packet into the plain packets it stands for, each with complete
// checksums (an IPv4 identification one more for each, TCP sequence numbers on, FIN and PSH
// on the last segment only, CWR on the first only), and hands each to `emit`. A packet that
// is not gso but has a partial checksum comes out once, completed; a plain one unchanged.
// `scratch` holds each packet while emit runs.
void Segment(const OffloadHeader& checked, std::span<const uint8_t> packet,
             std::vector<uint8_t>& scratch, const PacketSink& emit);

// Cuts a checked gso super-packet into super-packets of at most `maxBytes` each (whole
// segments; each keeps a partial checksum, ready for the kernel) and hands each to `emit`
// with its header; one that fits already goes out as it is. For a record or buffer that
// cannot take a packet that large. maxBytes must leave room for the headers and one segment.
void Split(const OffloadHeader& checked, std::span<const uint8_t> packet, size_t maxBytes,
           std::vector<uint8_t>& scratch, const OffloadSink& emit);

// Fills in the transport checksum of a checked packet with a partial one (not gso), in place.
void CompleteChecksum(const OffloadHeader& checked, std::span<uint8_t> packet);

}  // namespace vx::offload
