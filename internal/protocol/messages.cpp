/*
 * Converts VPN messages between typed values and flat byte payloads whose first byte is the
 * command or reply type. A client builder's output is read by the matching server parser, and the
 * server's reply builder is read back by the matching client parser, so both halves must agree on
 * every offset. Parsers check type and length before reading fields. Client reply parsers run the
 * error-reply check first, so a server's error text reaches the caller instead of a generic format
 * error. No state is kept between calls.
 */
#include "internal/protocol/messages.h"

#include <algorithm>
#include <cstring>

#include "internal/protocol/codec.h"

namespace vx::protocol {

namespace {

// Type 1 + session ID 16 + token length 2 + IPv4 4 + IPv6 16 + MTU 2 = 41. The token sits in the
// middle, so the fields after it shift by its length.
constexpr size_t kOpenFixed = 41;  // OPEN without its token
// Type 1 + session ID 16 + sequence 4 + offset 2 + total 2; the fragment fills the rest, and its
// length is implied by the payload size.
constexpr size_t kPushHeader = 25;
constexpr size_t kPullSize = 29;
constexpr size_t kCloseSize = 17;
constexpr size_t kOpenedSize = 3;
constexpr size_t kAckSize = 7;
constexpr size_t kDataHeader = 9;

// Reply fields are 16 bits on the wire; a value outside that range from a caller must not
// wrap into a different, plausible number, so it is pinned to the nearest end instead.
uint16_t clampU16(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 0xFFFF)); }

void putSID(uint8_t* p, const VPNSessionID& sid) { std::memcpy(p, sid.data(), sid.size()); }

VPNSessionID getSID(const uint8_t* p) {
  VPNSessionID sid;
  std::memcpy(sid.data(), p, sid.size());
  return sid;
}

}  // namespace

std::string shortSessionTag(const VPNSessionID& sid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  // Each byte gives two digits, high nibble first: 0x0a becomes "0a", so leading zeros are kept
  // and the tag is always 8 characters.
  for (size_t i = 0; i < 4; ++i) {
    s[2 * i] = kHex[sid[i] >> 4];
    s[2 * i + 1] = kHex[sid[i] & 0xF];
  }
  return s;
}

// ---- client side ----

Result<Bytes> BuildVPNOpen(const VPNSessionID& sid, std::string_view token, const IPAddr& ipv4,
                           const IPAddr& ipv6, int64_t mtu) {
  // This cap also keeps the length within its 16-bit field, so the cast below loses nothing.
  if (token.size() > kMaxTokenLength) return Error::make("token too long");
  if (!ipv4.is4() || !ipv6.is6()) return Error::make("invalid VPN client addresses");
  if (mtu < 576 || mtu > 65535) return Error::make("invalid VPN MTU");

  const size_t L = token.size();
  Bytes b(kOpenFixed + L);
  uint8_t* p = b.data();
  p[0] = kCmdOpen;
  putSID(p + 1, sid);
  putU16(p + 17, uint16_t(L));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (L != 0) std::memcpy(p + 19, token.data(), L);
  std::memcpy(p + 19 + L, ipv4.bytes(), 4);
  std::memcpy(p + 23 + L, ipv6.bytes(), 16);  // the zone never goes on the wire
  putU16(p + 39 + L, uint16_t(mtu));
  return b;
}

Result<Bytes> BuildVPNPush(const VPNSessionID& sid, uint32_t seq, int64_t offset, int64_t total,
                           ByteView fragment) {
  const int64_t F = int64_t(fragment.size());
  // The range tests come before the sum, so offset + F cannot overflow, and total's cap makes both
  // 16-bit casts lossless. With total 1400 and offset 1000, a 400-byte fragment fits and 401 bytes
  // are refused. Since F is at least 1, an offset equal to total fails too.
  if (total < 1 || total > 65535 || offset < 0 || offset > total || F < 1 || F > 65535 ||
      offset + F > total) {
    return Error::make("invalid VPN PUSH fragment");
  }
  Bytes b(kPushHeader + fragment.size());
  uint8_t* p = b.data();
  p[0] = kCmdPush;
  putSID(p + 1, sid);
  putU32(p + 17, seq);
  putU16(p + 21, uint16_t(offset));
  putU16(p + 23, uint16_t(total));
  std::memcpy(p + kPushHeader, fragment.data(), fragment.size());
  return b;
}

Result<Bytes> BuildVPNPull(const VPNSessionID& sid, uint32_t ack, uint32_t seq, int64_t offset,
                           int64_t limit) {
  if (offset < 0 || offset > 65535 || limit < 1 || limit > 65535) {
    return Error::make("invalid VPN PULL");
  }
  Bytes b(kPullSize);
  uint8_t* p = b.data();
  p[0] = kCmdPull;
  putSID(p + 1, sid);
  putU32(p + 17, ack);
  putU32(p + 21, seq);
  putU16(p + 25, uint16_t(offset));
  putU16(p + 27, uint16_t(limit));
  return b;
}

Bytes BuildVPNClose(const VPNSessionID& sid) {
  Bytes b(kCloseSize);
  b[0] = kCmdClose;
  putSID(b.data() + 1, sid);
  return b;
}

// The empty test must come first, because the type byte is read right after it. Callers still have
// to check the type and length of whatever passes.
Error CheckErrorReply(ByteView payload) {
  if (payload.empty()) return Error::make("empty VexlorTCP VPN response");
  if (payload[0] == kReplyError) {
    return Error::make(
        std::string(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1));
  }
  return Error();
}

Result<int64_t> ParseVPNOpened(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  if (payload.size() != kOpenedSize || payload[0] != kReplyOpened) {
    return Error::make("bad VPN OPENED response");
  }
  return int64_t(getU16(payload.data() + 1));
}

Result<VPNAck> ParseVPNAck(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  if (payload.size() != kAckSize || payload[0] != kReplyAck) return Error::make("bad VPN ACK");
  const uint8_t* p = payload.data();
  return VPNAck{getU32(p + 1), int64_t(getU16(p + 5))};
}

Result<VPNData> ParseVPNData(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  // An EMPTY reply is a success with no piece; callers tell it from data by the flag, as the
  // numeric fields stay zero.
  if (payload.size() == 1 && payload[0] == kReplyEmpty) {
    VPNData d;
    d.empty = true;
    return d;
  }
  // At least one data byte is required, so a bare 9-byte header is refused.
  if (payload.size() < kDataHeader + 1 || payload[0] != kReplyData) {
    return Error::make("bad VPN DATA response type/length");
  }
  const uint8_t* p = payload.data();
  VPNData d;
  d.seq = getU32(p + 1);
  d.offset = getU16(p + 5);
  d.total = getU16(p + 7);
  d.piece = payload.subspan(kDataHeader);
  if (d.total == 0 || d.offset + int64_t(d.piece.size()) > d.total) {
    return Error::make("bad VPN DATA bounds");
  }
  return d;
}

// ---- server side ----

Result<VPNOpen> ParseVPNOpen(ByteView payload) {
  // The minimum size guarantees that the token length at offset 17 can be read; only then can the
  // exact size be checked.
  if (payload.size() < kOpenFixed || payload[0] != kCmdOpen) return Error::make("bad VPN OPEN");
  const uint8_t* p = payload.data();
  const size_t L = getU16(p + 17);
  // An exact match rejects both truncated and trailing bytes. For a 5-byte token the payload must
  // be 46 bytes, with IPv4 at 24, IPv6 at 28 and the MTU at 44.
  if (payload.size() != kOpenFixed + L) return Error::make("bad VPN OPEN length");
  VPNOpen o;
  o.sid = getSID(p + 1);
  o.token = std::string_view(reinterpret_cast<const char*>(p + 19), L);
  o.ipv4 = IPAddr::v4(p + 19 + L);
  o.ipv6 = IPAddr::v6(p + 23 + L);  // IPv6 family even for :: or ::ffff:a.b.c.d
  o.mtu = getU16(p + 39 + L);
  return o;
}

Result<VPNPush> ParseVPNPush(ByteView payload) {
  if (payload.size() < kPushHeader + 1 || payload[0] != kCmdPush) {
    return Error::make("bad VPN PUSH");
  }
  const uint8_t* p = payload.data();
  VPNPush m;
  m.sid = getSID(p + 1);
  m.seq = getU32(p + 17);
  m.offset = getU16(p + 21);
  m.total = getU16(p + 23);
  m.fragment = payload.subspan(kPushHeader);
  // The sum is done in 64 bits, so offset 65535 plus a fragment cannot wrap past the test.
  if (m.total == 0 || m.offset > m.total || m.offset + int64_t(m.fragment.size()) > m.total) {
    return Error::make("bad VPN PUSH fragment bounds");
  }
  return m;
}

Result<VPNPull> ParseVPNPull(ByteView payload) {
  if (payload.size() != kPullSize || payload[0] != kCmdPull) return Error::make("bad VPN PULL");
  const uint8_t* p = payload.data();
  VPNPull m;
  m.sid = getSID(p + 1);
  m.ack = getU32(p + 17);
  m.seq = getU32(p + 21);
  m.offset = getU16(p + 25);
  m.limit = getU16(p + 27);
  if (m.limit == 0) return Error::make("bad VPN PULL limit");
  return m;
}

Result<VPNSessionID> CheckVPNClose(ByteView payload) {
  if (payload.size() != kCloseSize || payload[0] != kCmdClose) {
    return Error::make("bad VPN CLOSE");
  }
  return getSID(payload.data() + 1);
}

Bytes BuildVPNOpened(int64_t chunkLimit) {
  Bytes b(kOpenedSize);
  b[0] = kReplyOpened;
  // The lower end is 1, not the 0 that clampU16 would allow: 0 is sent as 1, and 70000 as 65535.
  putU16(b.data() + 1, uint16_t(std::clamp<int64_t>(chunkLimit, 1, 65535)));
  return b;
}

Bytes BuildVPNAck(uint32_t seq, int64_t accepted) {
  Bytes b(kAckSize);
  b[0] = kReplyAck;
  putU32(b.data() + 1, seq);
  putU16(b.data() + 5, clampU16(accepted));
  return b;
}

// Offset and total are pinned separately and not checked against the piece, so callers must pass
// consistent values. With nothing to send, use BuildVPNEmpty: ParseVPNData refuses a DATA message
// without piece bytes.
Bytes BuildVPNData(uint32_t seq, int64_t offset, int64_t total, ByteView piece) {
  Bytes b(kDataHeader + piece.size());
  uint8_t* p = b.data();
  p[0] = kReplyData;
  putU32(p + 1, seq);
  putU16(p + 5, clampU16(offset));
  putU16(p + 7, clampU16(total));
  if (!piece.empty()) std::memcpy(p + kDataHeader, piece.data(), piece.size());
  return b;
}

// The braces matter: they make a vector holding this one byte, whereas parentheses would make 0x43
// (67) zero bytes.
Bytes BuildVPNEmpty() { return Bytes{kReplyEmpty}; }

Bytes BuildVPNClosed() { return Bytes{kReplyClosed}; }

Bytes BuildVPNError(std::string_view text) {
  // Cut by bytes: the limit bounds the reply size, even if it splits a UTF-8 character.
  const size_t n = std::min(text.size(), kMaxErrorText);
  Bytes b(1 + n);
  b[0] = kReplyError;
  if (n != 0) std::memcpy(b.data() + 1, text.data(), n);
  return b;
}

Bytes BuildNonVPNError() { return BuildVPNError(kNonVPNErrorText); }

}  // namespace vx::protocol
