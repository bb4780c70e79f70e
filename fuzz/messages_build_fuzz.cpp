// Every builder of the VPN messages with fuzzed arguments, in range and out of it. A builder
// must refuse exactly what its rules refuse, with the right message, and what it builds must
// have the exact length and parse back to the arguments it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"

using namespace vx;
using vx::fuzz::hex;
using vx::fuzz::sameBytes;
using namespace vx::protocol;

namespace {

// Mostly values near the edges that the rules care about, sometimes anything at all.
int64_t pickInt(FuzzedDataProvider& in) {
  // The list holds both sides of the limits tested below: 575 and 576 for the smallest MTU, 65535
  // and 65536 for 16-bit fields, 4096 and 4097 for the token length.
  static constexpr int64_t kEdges[] = {0,     1,     2,     575,   576,   9000,  65534,
                                       65535, 65536, -1,    4096,  4097,  70000, 1 << 20};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.PickValueInArray(kEdges);
    case 1: return in.ConsumeIntegralInRange<int64_t>(0, 65535);
    // This range runs a little past both ends of a 16-bit field, so values just out of range come
    // up often.
    case 2: return in.ConsumeIntegralInRange<int64_t>(-2, 70000);
    default: return in.ConsumeIntegral<int64_t>();
  }
}

// Once the input is used up, the provider returns the lowest value of the range, so the remaining
// id bytes become 0.
VPNSessionID pickSID(FuzzedDataProvider& in) {
  VPNSessionID sid{};
  for (auto& b : sid) b = in.ConsumeIntegral<uint8_t>();
  return sid;
}

// All 16 bytes are drawn before the kind is chosen, so each kind uses up the same amount of input.
// An IPv4 address takes only the first four.
IPAddr pickAddr(FuzzedDataProvider& in) {
  uint8_t b[16];
  for (auto& x : b) x = in.ConsumeIntegral<uint8_t>();
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return IPAddr();
    case 1:
    case 2: return IPAddr::v4(b);
    case 3: return IPAddr::v6(b);
    default: return IPAddr::v6(b, "eth0");  // a zone never goes on the wire
  }
}

// Sizes go past 65535 so that buildPush also meets fragments too long for a 16-bit length.
Bytes pickBytes(FuzzedDataProvider& in) {
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 70000);
  if (in.ConsumeBool()) n = std::min<size_t>(n, 64);  // mostly small
  Bytes b = in.ConsumeBytes<uint8_t>(n);
  b.resize(n, 0xA5);  // the input may run short; the length is what matters
  return b;
}

void buildOpen(FuzzedDataProvider& in) {
  const VPNSessionID sid = pickSID(in);
  std::string token(size_t(in.ConsumeIntegralInRange<int>(0, 4200)), 't');
  // Each token byte is drawn from the input, so a long token can leave nothing for the addresses
  // and MTU. Half of the runs cap it at 8 bytes.
  if (in.ConsumeBool()) token.resize(std::min<size_t>(token.size(), 8));
  for (auto& c : token) c = char(in.ConsumeIntegral<uint8_t>());
  const IPAddr v4 = pickAddr(in), v6 = pickAddr(in);
  const int64_t mtu = pickInt(in);
  Result<Bytes> b = BuildVPNOpen(sid, token, v4, v6, mtu);
  // The three refusals are tested in the builder's order, since only the first broken rule is
  // reported: a 4097-byte token with an MTU of 575 must give "token too long".
  if (token.size() > 4096) {
    FUZZ_CHECK(!b && b.error().message() == "token too long");
    return;
  }
  if (!v4.is4() || !v6.is6()) {
    FUZZ_CHECK(!b && b.error().message() == "invalid VPN client addresses");
    return;
  }
  if (mtu < 576 || mtu > 65535) {
    FUZZ_CHECK(!b && b.error().message() == "invalid VPN MTU");
    return;
  }
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  // Type 1, session id 16, token length 2, IPv4 4, IPv6 16 and MTU 2 make 41, so a 10-byte token
  // gives 51 bytes.
  FUZZ_CHECK(b->size() == 41 + token.size());
  // The parsed token is a view into the built bytes, so b must outlive o.
  Result<VPNOpen> o = ParseVPNOpen(*b);
  FUZZ_CHECK_MSG(o.ok(), o.error().message());
  FUZZ_CHECK(o->sid == sid && o->token == token && o->ipv4 == v4 && o->mtu == mtu);
  // pickAddr may have given v6 a zone, which the message doesn't carry, so the expected address is
  // rebuilt from the raw bytes alone.
  FUZZ_CHECK(o->ipv6 == IPAddr::v6(v6.bytes()));
}

void buildPush(FuzzedDataProvider& in) {
  const VPNSessionID sid = pickSID(in);
  const uint32_t seq = in.ConsumeIntegral<uint32_t>();
  const int64_t offset = pickInt(in), total = pickInt(in);
  const Bytes frag = pickBytes(in);
  const int64_t F = int64_t(frag.size());
  Result<Bytes> b = BuildVPNPush(sid, seq, offset, total, frag);
  // The range tests come before the sum, so offset + F can't overflow even when offset is a huge
  // 64-bit value. With offset 10 and total 20, 10 bytes fit and 11 don't. An offset equal to total
  // passes its own test, but no non-empty fragment fits there.
  const bool valid = total >= 1 && total <= 65535 && offset >= 0 && offset <= total && F >= 1 &&
                     F <= 65535 && offset + F <= total;
  if (!valid) {
    FUZZ_CHECK(!b && b.error().message() == "invalid VPN PUSH fragment");
    return;
  }
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(b->size() == 25 + frag.size());
  Result<VPNPush> p = ParseVPNPush(*b);
  FUZZ_CHECK_MSG(p.ok(), p.error().message());
  FUZZ_CHECK(p->sid == sid && p->seq == seq && p->offset == offset && p->total == total);
  FUZZ_CHECK(sameBytes(p->fragment, frag));
}

void buildPull(FuzzedDataProvider& in) {
  const VPNSessionID sid = pickSID(in);
  const uint32_t ack = in.ConsumeIntegral<uint32_t>(), seq = in.ConsumeIntegral<uint32_t>();
  const int64_t offset = pickInt(in), limit = pickInt(in);
  Result<Bytes> b = BuildVPNPull(sid, ack, seq, offset, limit);
  // Offset and limit are judged separately, with no rule on their sum: 65535 for both is valid.
  if (offset < 0 || offset > 65535 || limit < 1 || limit > 65535) {
    FUZZ_CHECK(!b && b.error().message() == "invalid VPN PULL");
    return;
  }
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(b->size() == 29);
  Result<VPNPull> p = ParseVPNPull(*b);
  FUZZ_CHECK_MSG(p.ok(), p.error().message());
  FUZZ_CHECK(p->sid == sid && p->ack == ack && p->seq == seq && p->offset == offset &&
             p->limit == limit);
}

void buildClose(FuzzedDataProvider& in) {
  const VPNSessionID sid = pickSID(in);
  const Bytes b = BuildVPNClose(sid);
  Result<VPNSessionID> c = CheckVPNClose(b);
  FUZZ_CHECK(b.size() == 17 && c.ok() && *c == sid);
}

// Reply fields outside 16 bits are pinned to the nearest end, never wrapped.
int64_t pinned(int64_t v, int64_t lo) { return std::clamp<int64_t>(v, lo, 65535); }

void buildReplies(FuzzedDataProvider& in) {
  const int64_t chunk = pickInt(in);
  Result<int64_t> opened = ParseVPNOpened(BuildVPNOpened(chunk));
  // The lower bound is 1 here, so a chunk of -1 or 0 comes back as 1, and 70000 as 65535.
  FUZZ_CHECK(opened.ok() && *opened == pinned(chunk, 1));

  const uint32_t seq = in.ConsumeIntegral<uint32_t>();
  const int64_t accepted = pickInt(in);
  const Bytes ackBytes = BuildVPNAck(seq, accepted);
  Result<VPNAck> ack = ParseVPNAck(ackBytes);
  FUZZ_CHECK(ackBytes.size() == 7 && ack.ok() && ack->seq == seq &&
             ack->accepted == pinned(accepted, 0));

  const int64_t offset = pickInt(in), total = pickInt(in);
  const Bytes piece = pickBytes(in);
  // The bytes are kept in a named variable because the parsed piece points into them.
  const Bytes dataBytes = BuildVPNData(seq, offset, total, piece);
  FUZZ_CHECK(dataBytes.size() == 9 + piece.size());
  Result<VPNData> data = ParseVPNData(dataBytes);
  // The parser sees only the pinned fields, so its verdict is predicted from them. Offset -1 and
  // total 70000 with a 64-byte piece become 0 and 65535, which is accepted.
  const int64_t o = pinned(offset, 0), t = pinned(total, 0);
  // The builder doesn't refuse an empty piece, but the 9 bytes it gives are below the parser's
  // minimum of 10, so the length error comes before any bounds error.
  if (piece.empty()) {
    FUZZ_CHECK(!data && data.error().message() == "bad VPN DATA response type/length");
  } else if (t == 0 || o + int64_t(piece.size()) > t) {
    FUZZ_CHECK(!data && data.error().message() == "bad VPN DATA bounds");
  } else {
    FUZZ_CHECK_MSG(data.ok(), data.error().message());
    FUZZ_CHECK(!data->empty && data->seq == seq && data->offset == o && data->total == t);
    FUZZ_CHECK(sameBytes(data->piece, piece));
  }

  Result<VPNData> empty = ParseVPNData(BuildVPNEmpty());
  FUZZ_CHECK(empty.ok() && empty->empty);
  const Bytes closed = BuildVPNClosed();
  FUZZ_CHECK(closed.size() == 1 && closed[0] == kReplyClosed);
}

void buildErrors(FuzzedDataProvider& in) {
  // The limit of 5000 lies above kMaxErrorText, so both whole and cut texts occur.
  const std::string text = in.ConsumeRandomLengthString(5000);
  const Bytes b = BuildVPNError(text);
  const std::string cut = text.substr(0, kMaxErrorText);
  FUZZ_CHECK(b.size() == 1 + cut.size() && b[0] == kReplyError);
  // All three client parsers turn it into an error of exactly that text.
  FUZZ_CHECK(ParseVPNOpened(b).error().message() == cut);
  FUZZ_CHECK(ParseVPNAck(b).error().message() == cut);
  FUZZ_CHECK(ParseVPNData(b).error().message() == cut);
  const Bytes nonVPN = BuildNonVPNError();
  FUZZ_CHECK(nonVPN.size() == 55 && CheckErrorReply(nonVPN).message() == kNonVPNErrorText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The provider takes integers from the end of the input, so the last byte picks the group: 8
  // gives 8 % 6 = 2, buildPull. Changing the range remaps saved inputs to other builders. Empty
  // input gives 0, buildOpen.
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: buildOpen(in); break;
    case 1: buildPush(in); break;
    case 2: buildPull(in); break;
    case 3: buildClose(in); break;
    case 4: buildReplies(in); break;
    default: buildErrors(in); break;
  }
  return 0;
}
