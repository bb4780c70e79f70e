// VPN messages: the payloads of the frames. Pure functions; parsers return views into the
// payload they are given (valid as long as it is), builders return a buffer of exactly the
// message's length.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/ipaddr.h"

namespace vx::protocol {

using VPNSessionID = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Command bytes and reply types.
inline constexpr uint8_t kCmdOpen = 0x30, kCmdPush = 0x31, kCmdPull = 0x32, kCmdClose = 0x33;
inline constexpr uint8_t kReplyOpened = 0x40, kReplyAck = 0x41, kReplyData = 0x42,
                         kReplyEmpty = 0x43, kReplyClosed = 0x44, kReplyError = 0x7F;
inline constexpr size_t kMaxTokenLength = 4096;
inline constexpr size_t kMaxErrorText = 4096;
inline constexpr uint32_t kNoAck = 0xFFFFFFFFu;
inline constexpr std::string_view kNonVPNErrorText =
    "this binary accepts VexlorTCP VPN packet commands only";

// The short session tag: lower-case hex of the first 4 bytes ("0a1b2c3d").
std::string shortSessionTag(const VPNSessionID& sid);

struct VPNOpen {
  VPNSessionID sid;
  std::string_view token;  // view into the payload
  IPAddr ipv4;
  IPAddr ipv6;
  int64_t mtu;
};
struct VPNPush {
  VPNSessionID sid;
  uint32_t seq;
  int64_t offset;
  int64_t total;
  ByteView fragment;  // view into the payload
};
struct VPNPull {
  VPNSessionID sid;
  uint32_t ack;
  uint32_t seq;
  int64_t offset;
  int64_t limit;
};
struct VPNAck {
  uint32_t seq;
  int64_t accepted;
};
struct VPNData {
  uint32_t seq = 0;
  int64_t offset = 0;
  int64_t total = 0;
  ByteView piece;  // view into the payload
  bool empty = false;
};

// Client side.
Result<Bytes> BuildVPNOpen(const VPNSessionID& sid, std::string_view token, const IPAddr& ipv4,
                           const IPAddr& ipv6, int64_t mtu);
Result<Bytes> BuildVPNPush(const VPNSessionID& sid, uint32_t seq, int64_t offset, int64_t total,
                           ByteView fragment);
Result<Bytes> BuildVPNPull(const VPNSessionID& sid, uint32_t ack, uint32_t seq, int64_t offset,
                           int64_t limit);  // "invalid VPN PULL"
Bytes BuildVPNClose(const VPNSessionID& sid);
Result<int64_t> ParseVPNOpened(ByteView payload);  // the chunk limit
Result<VPNAck> ParseVPNAck(ByteView payload);
Result<VPNData> ParseVPNData(ByteView payload);

// Server side.
Result<VPNOpen> ParseVPNOpen(ByteView payload);
Result<VPNPush> ParseVPNPush(ByteView payload);
Result<VPNPull> ParseVPNPull(ByteView payload);
Result<VPNSessionID> CheckVPNClose(ByteView payload);  // "bad VPN CLOSE"
Bytes BuildVPNOpened(int64_t chunkLimit);               // clamped to 1..65535
// 16-bit fields out of 0..65535 are pinned to the nearest end rather than wrapped.
Bytes BuildVPNAck(uint32_t seq, int64_t accepted);
Bytes BuildVPNData(uint32_t seq, int64_t offset, int64_t total, ByteView piece);
Bytes BuildVPNEmpty();
Bytes BuildVPNClosed();
Bytes BuildVPNError(std::string_view text);  // 0x7F + at most the first 4096 bytes
Bytes BuildNonVPNError();                     // the 55-byte non-VPN error reply

// The first step of the client parsers: "empty VexlorTCP VPN response", or an error whose
// text is exactly the bytes after 0x7F. No error for any other payload.
Error CheckErrorReply(ByteView payload);

}  // namespace vx::protocol
