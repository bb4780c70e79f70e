// The capabilities exchange of the bulk extension (docs/protocol.md, "Version 2"): once a
// server has answered OPEN with extension version 2 or later, the client may ask for
// features beyond version 1 with one CAPS request, and the server grants some of them.
// Pure functions, like bulk.h.
//
// A capability is one bit of a 32-bit map plus, where it needs them, parameters: small
// typed values (a type byte, a length byte, the value), so that a new feature is a new bit
// and a new parameter type, never a new layout. A peer ignores parameter types it does not
// know; a server grants only bits that were asked for, and a client that knows none of the
// bits it was granted has met a broken server.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/common/error.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::protocol {

// The extension version of a server that takes CAPS; version 1 servers never see one.
inline constexpr uint8_t kBulkVersionCaps = 2;

inline constexpr uint8_t kCmdCaps = 0x36;
inline constexpr uint8_t kReplyCaps = 0x47;

inline constexpr size_t kCapsHeader = 21;       // 0x36, sid, bits
inline constexpr size_t kCapsReplyHeader = 5;   // 0x47, bits
inline constexpr size_t kMaxCapsPayload = 1024;  // request or reply, parameters included

// The capability bits (docs/protocol.md has their table).
//  - Lanes: a session's traffic spread over several connections in each direction, the
//    download handed out by PULL NEXT (0x37), uploads taken out of order and put back in
//    sequence order.
//  - Fair queue: the session's return packets wait in a queue served per inner flow, with a
//    delay target (needs lanes: packets are numbered as they are handed out).
inline constexpr uint32_t kCapLanes = 1u << 0;
inline constexpr uint32_t kCapFairQueue = 1u << 1;
//  - Segmentation offload: every record of the session's batches carries an offload prefix
//    (offload_record.h), so that a TCP or UDP super-packet crosses as one record. No
//    parameters.
inline constexpr uint32_t kCapOffload = 1u << 2;

// Connections per direction a lanes session uses at most.
inline constexpr int64_t kMaxLanes = 8;

// Parameter types, one namespace for every capability.
inline constexpr uint8_t kParamLanes = 1;          // 1 byte: connections per direction
inline constexpr uint8_t kParamReorderBytes = 2;   // 4 bytes: upload bytes held out of order
inline constexpr uint8_t kParamWindowMax = 3;      // 4 bytes: download bytes in flight at most

// The parameters of a CAPS request or reply, in the order they were given.
class CapParams {
 public:
  struct Param {
    uint8_t type = 0;
    std::vector<uint8_t> value;  // 0 to 255 bytes
    bool operator==(const Param&) const = default;
  };

  // A value of 1 to 8 bytes as a big-endian unsigned number; `width` bytes.
  void addNumber(uint8_t type, uint64_t value, size_t width);
  // False (nothing added) for a value of more than 255 bytes.
  bool add(uint8_t type, ByteView value);

  // The first parameter of this type; null when there is none.
  const Param* find(uint8_t type) const;
  // The first parameter of this type read as a big-endian number of 1 to 8 bytes; nullopt
  // when there is none or its length is not 1 to 8.
  std::optional<uint64_t> number(uint8_t type) const;

  const std::vector<Param>& all() const { return params_; }
  size_t encodedSize() const;
  bool operator==(const CapParams&) const = default;

 private:
  std::vector<Param> params_;
};

struct VPNCaps {
  VPNSessionID sid{};
  uint32_t bits = 0;  // the capabilities asked for
  CapParams params;
};
// "bad VPN CAPS" (shorter than its header, another first byte, longer than
// kMaxCapsPayload), "bad VPN CAPS parameters" (a parameter that runs past the end).
Result<VPNCaps> ParseVPNCaps(ByteView payload);
// "invalid VPN CAPS" when the message would pass kMaxCapsPayload.
Result<Bytes> BuildVPNCaps(const VPNSessionID& sid, uint32_t bits, const CapParams& params);

struct VPNCapsGranted {
  uint32_t bits = 0;  // the capabilities granted, a subset of those asked for
  CapParams params;
};
// An error reply's text as an error; "bad VPN CAPS response" for anything else that is not
// a well-formed reply.
Result<VPNCapsGranted> ParseVPNCapsGranted(ByteView payload);
// "invalid VPN CAPS response" when the message would pass kMaxCapsPayload.
Result<Bytes> BuildVPNCapsGranted(uint32_t bits, const CapParams& params);

}  // namespace vx::protocol
