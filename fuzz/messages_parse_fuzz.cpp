// Every parser of the VPN messages on the same payload. Each parser's verdict and message
// are predicted from the layout; what a parser accepts must come back byte for byte from
// its builder, and views must point into the payload rather than at a copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

using namespace vx;
using vx::fuzz::hex;
using vx::fuzz::sameBytes;
using namespace vx::protocol;

namespace {

VPNSessionID sidAt(const uint8_t* p) {
  VPNSessionID sid;
  std::memcpy(sid.data(), p, sid.size());
  return sid;
}

void checkError(const Error& e, const char* want) {
  FUZZ_CHECK_MSG(e.failed() && e.message() == want, "got \"" + e.message() + "\", want \"" + want + "\"");
}

void fuzzOpen(ByteView m) {
  Result<VPNOpen> r = ParseVPNOpen(m);
  if (m.size() < 41 || m[0] != kCmdOpen) return checkError(r.error(), "bad VPN OPEN");
  const size_t L = getU16(m.data() + 17);
  if (m.size() != 41 + L) return checkError(r.error(), "bad VPN OPEN length");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1));
  FUZZ_CHECK(r->token.size() == L);
  FUZZ_CHECK(reinterpret_cast<const uint8_t*>(r->token.data()) == m.data() + 19);
  FUZZ_CHECK(r->ipv4.is4() && std::memcmp(r->ipv4.bytes(), m.data() + 19 + L, 4) == 0);
  FUZZ_CHECK(r->ipv6.is6() && r->ipv6.zone().empty() &&
             std::memcmp(r->ipv6.bytes(), m.data() + 23 + L, 16) == 0);
  FUZZ_CHECK(r->mtu == getU16(m.data() + 39 + L));

  // The builder refuses what the client may not send (a long token, a small MTU), in that
  // order; everything else rebuilds to the same bytes.
  Result<Bytes> b = BuildVPNOpen(r->sid, r->token, r->ipv4, r->ipv6, r->mtu);
  if (L > kMaxTokenLength) return checkError(b.error(), "token too long");
  if (r->mtu < 576) return checkError(b.error(), "invalid VPN MTU");
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK_MSG(sameBytes(*b, m), hex(*b) + " != " + hex(m));
}

void fuzzPush(ByteView m) {
  Result<VPNPush> r = ParseVPNPush(m);
  if (m.size() < 26 || m[0] != kCmdPush) return checkError(r.error(), "bad VPN PUSH");
  const int64_t offset = getU16(m.data() + 21);
  const int64_t total = getU16(m.data() + 23);
  const int64_t F = int64_t(m.size()) - 25;
  if (total == 0 || offset > total || offset + F > total) {
    return checkError(r.error(), "bad VPN PUSH fragment bounds");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1));
  FUZZ_CHECK(r->seq == getU32(m.data() + 17));
  FUZZ_CHECK(r->offset == offset && r->total == total);
  FUZZ_CHECK(r->fragment.data() == m.data() + 25 && int64_t(r->fragment.size()) == F);
  Result<Bytes> b = BuildVPNPush(r->sid, r->seq, r->offset, r->total, r->fragment);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK_MSG(sameBytes(*b, m), hex(*b) + " != " + hex(m));
}

void fuzzPull(ByteView m) {
  Result<VPNPull> r = ParseVPNPull(m);
  if (m.size() != 29 || m[0] != kCmdPull) return checkError(r.error(), "bad VPN PULL");
  if (getU16(m.data() + 27) == 0) return checkError(r.error(), "bad VPN PULL limit");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1));
  FUZZ_CHECK(r->ack == getU32(m.data() + 17) && r->seq == getU32(m.data() + 21));
  FUZZ_CHECK(r->offset == getU16(m.data() + 25) && r->limit == getU16(m.data() + 27));
  Result<Bytes> b = BuildVPNPull(r->sid, r->ack, r->seq, r->offset, r->limit);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(sameBytes(*b, m));
}

void fuzzClose(ByteView m) {
  Result<VPNSessionID> r = CheckVPNClose(m);
  if (m.size() != 17 || m[0] != kCmdClose) return checkError(r.error(), "bad VPN CLOSE");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(*r == sidAt(m.data() + 1));
  FUZZ_CHECK(sameBytes(BuildVPNClose(*r), m));
  FUZZ_CHECK(shortSessionTag(*r) == hex(m.subspan(1, 4)));  // the log lines' "sid=" tag
}

// The three client parsers share their first step: an empty reply or an error reply.
// Returns true when that step decided (and has been checked).
bool checkedAsErrorReply(ByteView m, const Error& e) {
  if (m.empty()) {
    checkError(e, "empty VexlorTCP VPN response");
    return true;
  }
  if (m[0] != kReplyError) return false;
  const std::string text(reinterpret_cast<const char*>(m.data()) + 1, m.size() - 1);
  FUZZ_CHECK(e.failed() && e.message() == text);
  FUZZ_CHECK(e.kind() == ErrKind::Other && !e.cause());
  // The server's builder cuts the text at 4096 bytes and otherwise gives the same reply.
  const Bytes b = BuildVPNError(text);
  FUZZ_CHECK(b.size() == std::min<size_t>(m.size(), 1 + kMaxErrorText));
  FUZZ_CHECK(sameBytes(b, m.first(b.size())));
  return true;
}

void fuzzOpened(ByteView m) {
  Result<int64_t> r = ParseVPNOpened(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() != 3 || m[0] != kReplyOpened) return checkError(r.error(), "bad VPN OPENED response");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(*r == getU16(m.data() + 1));
  // The server never offers a chunk limit of 0: its builder pins it to 1.
  const Bytes b = BuildVPNOpened(*r);
  if (*r == 0) {
    FUZZ_CHECK(b.size() == 3 && b[0] == kReplyOpened && getU16(b.data() + 1) == 1);
  } else {
    FUZZ_CHECK(sameBytes(b, m));
  }
}

void fuzzAck(ByteView m) {
  Result<VPNAck> r = ParseVPNAck(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() != 7 || m[0] != kReplyAck) return checkError(r.error(), "bad VPN ACK");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->seq == getU32(m.data() + 1) && r->accepted == getU16(m.data() + 5));
  FUZZ_CHECK(sameBytes(BuildVPNAck(r->seq, r->accepted), m));
}

void fuzzData(ByteView m) {
  Result<VPNData> r = ParseVPNData(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() == 1 && m[0] == kReplyEmpty) {
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    FUZZ_CHECK(r->empty && r->seq == 0 && r->offset == 0 && r->total == 0 && r->piece.empty());
    FUZZ_CHECK(sameBytes(BuildVPNEmpty(), m));
    return;
  }
  if (m.size() < 10 || m[0] != kReplyData) {
    return checkError(r.error(), "bad VPN DATA response type/length");
  }
  const int64_t offset = getU16(m.data() + 5);
  const int64_t total = getU16(m.data() + 7);
  const int64_t P = int64_t(m.size()) - 9;
  if (total == 0 || offset + P > total) return checkError(r.error(), "bad VPN DATA bounds");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(!r->empty);
  FUZZ_CHECK(r->seq == getU32(m.data() + 1) && r->offset == offset && r->total == total);
  FUZZ_CHECK(r->piece.data() == m.data() + 9 && int64_t(r->piece.size()) == P);
  FUZZ_CHECK(sameBytes(BuildVPNData(r->seq, r->offset, r->total, r->piece), m));
}

// The bulk extension's records: `count` times a 2-byte length (at least 1) and its bytes,
// filling the rest exactly. Returns false for any other layout.
bool recordsOK(ByteView rest, size_t count) {
  if (count == 0) return false;
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    if (rest.size() - pos < 2) return false;
    const size_t n = getU16(rest.data() + pos);
    if (n == 0 || rest.size() - pos - 2 < n) return false;
    pos += 2 + n;
  }
  return pos == rest.size();
}

// Views must tile the records in order, each right after its length.
void checkRecordViews(ByteView rest, const std::vector<ByteView>& packets) {
  size_t pos = 0;
  for (const ByteView p : packets) {
    FUZZ_CHECK(p.size() == getU16(rest.data() + pos));
    FUZZ_CHECK(p.data() == rest.data() + pos + 2);
    pos += 2 + p.size();
  }
  FUZZ_CHECK(pos == rest.size());
}

void fuzzOpenedExt(ByteView m) {
  Result<VPNOpenedExt> r = ParseVPNOpenedExt(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() == 3 && m[0] == kReplyOpened) {
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    FUZZ_CHECK(!r->bulk && r->chunkLimit == getU16(m.data() + 1));
    return;
  }
  if (m.size() != 8 || m[0] != kReplyOpened || m[3] == 0) {
    return checkError(r.error(), "bad VPN OPENED response");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->bulk && r->version == m[3] && r->maxBatch == getU32(m.data() + 4));
  // Our builder never sends a chunk limit of 0, and any version but 0.
  if (r->chunkLimit != 0) {
    FUZZ_CHECK(sameBytes(BuildVPNOpenedBulk(r->chunkLimit, r->maxBatch, m[3]), m));
  }
}

void fuzzPushBatch(ByteView m) {
  Result<VPNPushBatch> r = ParseVPNPushBatch(m);
  if (m.size() < 26 || m[0] != kCmdPushBatch) return checkError(r.error(), "bad VPN batch PUSH");
  if (!recordsOK(m.subspan(23), getU16(m.data() + 21))) {
    return checkError(r.error(), "bad VPN batch PUSH packets");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1) && r->first == getU32(m.data() + 17));
  checkRecordViews(m.subspan(23), r->packets);
  Result<Bytes> b = BuildVPNPushBatch(r->sid, r->first, r->packets);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK_MSG(sameBytes(*b, m), hex(*b) + " != " + hex(m));
}

void fuzzPullBatch(ByteView m) {
  Result<VPNPullBatch> r = ParseVPNPullBatch(m);
  if (m.size() != 29 || m[0] != kCmdPullBatch) return checkError(r.error(), "bad VPN batch PULL");
  if (getU32(m.data() + 25) == 0) return checkError(r.error(), "bad VPN batch PULL budget");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1) && r->ack == getU32(m.data() + 17) &&
             r->from == getU32(m.data() + 21) && r->budget == getU32(m.data() + 25));
  Result<Bytes> b = BuildVPNPullBatch(r->sid, r->ack, r->from, r->budget);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(sameBytes(*b, m));
}

void fuzzBatchAck(ByteView m) {
  Result<VPNBatchAck> r = ParseVPNBatchAck(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() < 7 || m[0] != kReplyBatchAck) return checkError(r.error(), "bad VPN batch ACK");
  const size_t refused = getU16(m.data() + 5);
  const size_t textLen = m.size() - 7;
  if ((refused == 0 && textLen != 0) || textLen > kMaxErrorText) {
    return checkError(r.error(), "bad VPN batch ACK");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->next == getU32(m.data() + 1) && size_t(r->refused) == refused);
  FUZZ_CHECK(reinterpret_cast<const uint8_t*>(r->refusal.data()) == m.data() + 7 &&
             r->refusal.size() == textLen);
  FUZZ_CHECK(sameBytes(BuildVPNBatchAck(r->next, r->refused, r->refusal), m));
}

void fuzzBatchData(ByteView m) {
  Result<VPNBatchData> r = ParseVPNBatchData(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() == 1 && m[0] == kReplyEmpty) {
    FUZZ_CHECK_MSG(r.ok(), r.error().message());
    FUZZ_CHECK(r->empty && r->packets.empty());
    return;
  }
  if (m.size() < 10 || m[0] != kReplyBatchData) {
    return checkError(r.error(), "bad VPN batch DATA response type/length");
  }
  if (!recordsOK(m.subspan(7), getU16(m.data() + 5))) {
    return checkError(r.error(), "bad VPN batch DATA packets");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(!r->empty && r->first == getU32(m.data() + 1));
  checkRecordViews(m.subspan(7), r->packets);
  Result<Bytes> b = BuildVPNBatchData(r->first, r->packets);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(sameBytes(*b, m));
}

// The capabilities' parameters: a type byte, a length byte and that many bytes, filling the
// rest exactly; the views as the parser kept them, in order.
bool paramsOK(ByteView rest, const CapParams* got) {
  size_t pos = 0, i = 0;
  while (pos < rest.size()) {
    if (rest.size() - pos < 2) return false;
    const size_t n = rest[pos + 1];
    if (rest.size() - pos - 2 < n) return false;
    if (got != nullptr) {
      FUZZ_CHECK(i < got->all().size());
      const CapParams::Param& p = got->all()[i];
      FUZZ_CHECK(p.type == rest[pos] && p.value.size() == n &&
                 std::equal(p.value.begin(), p.value.end(), rest.begin() + pos + 2));
    }
    pos += 2 + n;
    ++i;
  }
  if (got != nullptr) FUZZ_CHECK(i == got->all().size());
  return true;
}

void fuzzCaps(ByteView m) {
  Result<VPNCaps> r = ParseVPNCaps(m);
  if (m.size() < 21 || m.size() > kMaxCapsPayload || m[0] != kCmdCaps) {
    return checkError(r.error(), "bad VPN CAPS");
  }
  if (!paramsOK(m.subspan(21), nullptr)) return checkError(r.error(), "bad VPN CAPS parameters");
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->sid == sidAt(m.data() + 1) && r->bits == getU32(m.data() + 17));
  paramsOK(m.subspan(21), &r->params);
  Result<Bytes> b = BuildVPNCaps(r->sid, r->bits, r->params);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(sameBytes(*b, m));
}

void fuzzCapsGranted(ByteView m) {
  Result<VPNCapsGranted> r = ParseVPNCapsGranted(m);
  if (checkedAsErrorReply(m, r.error())) return;
  if (m.size() < 5 || m.size() > kMaxCapsPayload || m[0] != kReplyCaps ||
      !paramsOK(m.subspan(5), nullptr)) {
    return checkError(r.error(), "bad VPN CAPS response");
  }
  FUZZ_CHECK_MSG(r.ok(), r.error().message());
  FUZZ_CHECK(r->bits == getU32(m.data() + 1));
  paramsOK(m.subspan(5), &r->params);
  Result<Bytes> b = BuildVPNCapsGranted(r->bits, r->params);
  FUZZ_CHECK_MSG(b.ok(), b.error().message());
  FUZZ_CHECK(sameBytes(*b, m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each parser sees every input: the first byte, which names the message, is fuzzed too.
  const ByteView m(data, size);
  fuzzOpen(m);
  fuzzPush(m);
  fuzzPull(m);
  fuzzClose(m);
  fuzzOpened(m);
  fuzzAck(m);
  fuzzData(m);
  fuzzOpenedExt(m);
  fuzzPushBatch(m);
  fuzzPullBatch(m);
  fuzzBatchAck(m);
  fuzzBatchData(m);
  fuzzCaps(m);
  fuzzCapsGranted(m);
  return 0;
}
