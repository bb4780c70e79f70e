// The bulk extension's messages (docs/protocol.md): many whole packets per request and reply.
// Pure functions, like messages.h: parsers return views into the payload they are given,
// builders return a buffer of exactly the message's length.
//
// A base peer never sees any of this: the client asks for the extension with kBulkMagic in
// the reserved word of its OPEN request frame, and only a server that answers with the long
// OPENED gets the batch requests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/offload/gso.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::protocol {

// "VXB1": the reserved word of an OPEN request frame that asks for bulk mode.
inline constexpr uint32_t kBulkMagic = 0x56584231u;
inline constexpr uint8_t kBulkVersion = 1;

inline constexpr uint8_t kCmdPushBatch = 0x34, kCmdPullBatch = 0x35;
inline constexpr uint8_t kReplyBatchAck = 0x45, kReplyBatchData = 0x46;

inline constexpr size_t kOpenedBulkSize = 8;
inline constexpr size_t kPushBatchHeader = 23;  // 0x34, sid, first seq, count
inline constexpr size_t kPullBatchSize = 29;
inline constexpr size_t kBatchAckHeader = 7;    // 0x45, next expected, refused count
inline constexpr size_t kBatchDataHeader = 7;   // 0x46, first seq, count
inline constexpr size_t kBatchRecordHeader = 2; // the length before each packet
inline constexpr size_t kMaxBatchPackets = 65535;

// OPENED as the client reads it once it has asked for bulk mode: the base 3 bytes (the
// server does not speak the extension) or the long form.
struct VPNOpenedExt {
  int64_t chunkLimit = 0;
  bool bulk = false;
  uint8_t version = 0;    // the server's extension version, at least 1 when bulk
  uint32_t maxBatch = 0;  // the largest batch request payload the server takes
};
Result<VPNOpenedExt> ParseVPNOpenedExt(ByteView payload);  // "bad VPN OPENED response"
// The chunk limit pinned to 1..65535; `version` 1, or higher for a server that speaks a later
// version (caps.h: version 2 takes the capabilities exchange).
Bytes BuildVPNOpenedBulk(int64_t chunkLimit, uint32_t maxBatch, uint8_t version = kBulkVersion);

// Batched upload: packets numbered first, first + 1, ... (wrapping).
struct VPNPushBatch {
  VPNSessionID sid;
  uint32_t first = 0;
  std::vector<ByteView> packets;  // views into the payload, at least one
};
// With `offloadRecords` (a session that negotiated segmentation offload), every record has
// its offload prefix between its length and its packet, and its length counts the packet
// alone; `packets` are then the prefixes with their packets (ParseOffloadRecord reads one).
Result<VPNPushBatch> ParseVPNPushBatch(ByteView payload, bool offloadRecords = false);

struct VPNPullBatch {
  VPNSessionID sid;
  uint32_t ack = 0;     // cumulative, kNoAck for none
  uint32_t from = 0;    // the first packet wanted
  uint32_t budget = 0;  // bytes of packet data wanted, at least 1
};
Result<VPNPullBatch> ParseVPNPullBatch(ByteView payload);
Result<Bytes> BuildVPNPullBatch(const VPNSessionID& sid, uint32_t ack, uint32_t from,
                                uint32_t budget);  // "invalid VPN batch PULL"

struct VPNBatchAck {
  uint32_t next = 0;         // the next upload sequence number the server expects
  int64_t refused = 0;       // packets of this batch the intake refused
  std::string_view refusal;  // the first refusal's text, view into the payload
};
Result<VPNBatchAck> ParseVPNBatchAck(ByteView payload);
// The text is cut to its first 4096 bytes, and left out when nothing was refused.
Bytes BuildVPNBatchAck(uint32_t next, int64_t refused, std::string_view refusal);

struct VPNBatchData {
  uint32_t first = 0;
  std::vector<ByteView> packets;  // views into the payload
  bool empty = false;             // EMPTY: the poll wait passed
};
// `offloadRecords` as for ParseVPNPushBatch.
Result<VPNBatchData> ParseVPNBatchData(ByteView payload, bool offloadRecords = false);

// Builds a batched upload request or a batched download reply one packet at a time, in one
// buffer: the batch senders copy each packet once, from where it lies into the message.
class BatchBuilder {
 public:
  static BatchBuilder pushBatch(const VPNSessionID& sid, uint32_t first);
  static BatchBuilder dataBatch(uint32_t first);

  // Whether a packet of n bytes may still join without the message passing `limit` bytes
  // (or the count its 16 bits).
  bool fits(size_t n, size_t limit) const {
    // Compared without adding n, which could wrap around a 32-bit size_t.
    const size_t used = buf_.size() + kBatchRecordHeader;
    return count_ < kMaxBatchPackets && used <= limit && n <= limit - used;
  }
  // A packet of 1 to 65535 bytes; false (and nothing added) otherwise.
  bool add(ByteView packet);
  // A record of a session with segmentation offload: the packet (1 to 65535 bytes) behind
  // its offload prefix (offload_record.h), the length counting the packet alone.
  bool addWithOffload(const offload::OffloadHeader& h, ByteView packet);
  // The same for a prefix and its packet kept together (a queued entry).
  bool addOffloadBody(ByteView body);
  size_t count() const { return count_; }
  size_t size() const { return buf_.size(); }
  // The finished message. Needs at least one packet.
  Bytes take();

 private:
  BatchBuilder(Bytes header, size_t countAt) : buf_(std::move(header)), countAt_(countAt) {}
  Bytes buf_;
  size_t countAt_;
  size_t count_ = 0;
};

// Whole batched requests and replies at once, for callers that have the packets together
// (tests, the fuzz targets). "invalid VPN batch": no packet, more than 65535, or a packet
// of 0 or more than 65535 bytes.
Result<Bytes> BuildVPNPushBatch(const VPNSessionID& sid, uint32_t first,
                                std::span<const ByteView> packets);
Result<Bytes> BuildVPNBatchData(uint32_t first, std::span<const ByteView> packets);

// Serial-number order of 32-bit sequence numbers: a is before b when b - a, wrapped, is
// 1 .. 2^31 - 1. Both sides hold far fewer than 2^31 packets in flight, so this stays true
// across the wrap after 0xFFFFFFFF.
inline bool seqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace vx::protocol
