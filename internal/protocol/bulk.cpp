#include "internal/protocol/bulk.h"

#include <algorithm>
#include <cstring>

#include "internal/protocol/offload_record.h"

namespace vx::protocol {

namespace {

VPNSessionID getSID(const uint8_t* p) {
  VPNSessionID sid;
  std::memcpy(sid.data(), p, sid.size());
  return sid;
}

// `count` records of a 2-byte length (at least 1) and that many bytes, filling `rest`
// exactly. False for anything else. With `offload`, each record's offload prefix sits
// between its length and its packet, and the length counts the packet alone: `out` gets
// the prefix and the packet together.
bool parseRecords(ByteView rest, size_t count, std::vector<ByteView>& out, bool offload) {
  if (count == 0) return false;
  out.clear();
  out.reserve(count);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    if (rest.size() - pos < kBatchRecordHeader) return false;
    size_t n = getU16(rest.data() + pos);
    pos += kBatchRecordHeader;
    if (n == 0) return false;
    if (offload) {
      if (rest.size() - pos < 1) return false;
      n += OffloadPrefixSizeOf(rest[pos]);
    }
    if (rest.size() - pos < n) return false;
    out.push_back(rest.subspan(pos, n));
    pos += n;
  }
  return pos == rest.size();
}

Result<Bytes> buildAll(BatchBuilder b, std::span<const ByteView> packets) {
  if (packets.empty() || packets.size() > kMaxBatchPackets) {
    return Error::make("invalid VPN batch");
  }
  for (const ByteView p : packets) {
    if (!b.add(p)) return Error::make("invalid VPN batch");
  }
  return b.take();
}

}  // namespace

Result<VPNOpenedExt> ParseVPNOpenedExt(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  VPNOpenedExt o;
  if (payload.size() == 3 && payload[0] == kReplyOpened) {
    o.chunkLimit = getU16(payload.data() + 1);
    return o;
  }
  if (payload.size() != kOpenedBulkSize || payload[0] != kReplyOpened || payload[3] == 0) {
    return Error::make("bad VPN OPENED response");
  }
  o.chunkLimit = getU16(payload.data() + 1);
  o.bulk = true;
  o.version = payload[3];
  o.maxBatch = getU32(payload.data() + 4);
  return o;
}

Bytes BuildVPNOpenedBulk(int64_t chunkLimit, uint32_t maxBatch, uint8_t version) {
  Bytes b(kOpenedBulkSize);
  b[0] = kReplyOpened;
  putU16(b.data() + 1, uint16_t(std::clamp<int64_t>(chunkLimit, 1, 65535)));
  b[3] = version == 0 ? kBulkVersion : version;
  putU32(b.data() + 4, maxBatch);
  return b;
}

Result<VPNPushBatch> ParseVPNPushBatch(ByteView payload, bool offloadRecords) {
  if (payload.size() < kPushBatchHeader + kBatchRecordHeader + 1 ||
      payload[0] != kCmdPushBatch) {
    return Error::make("bad VPN batch PUSH");
  }
  const uint8_t* p = payload.data();
  VPNPushBatch m;
  m.sid = getSID(p + 1);
  m.first = getU32(p + 17);
  if (!parseRecords(payload.subspan(kPushBatchHeader), getU16(p + 21), m.packets,
                    offloadRecords)) {
    return Error::make("bad VPN batch PUSH packets");
  }
  return m;
}

Result<VPNPullBatch> ParseVPNPullBatch(ByteView payload) {
  if (payload.size() != kPullBatchSize || payload[0] != kCmdPullBatch) {
    return Error::make("bad VPN batch PULL");
  }
  const uint8_t* p = payload.data();
  VPNPullBatch m;
  m.sid = getSID(p + 1);
  m.ack = getU32(p + 17);
  m.from = getU32(p + 21);
  m.budget = getU32(p + 25);
  if (m.budget == 0) return Error::make("bad VPN batch PULL budget");
  return m;
}

Result<Bytes> BuildVPNPullBatch(const VPNSessionID& sid, uint32_t ack, uint32_t from,
                                uint32_t budget) {
  if (budget == 0) return Error::make("invalid VPN batch PULL");
  Bytes b(kPullBatchSize);
  uint8_t* p = b.data();
  p[0] = kCmdPullBatch;
  std::memcpy(p + 1, sid.data(), sid.size());
  putU32(p + 17, ack);
  putU32(p + 21, from);
  putU32(p + 25, budget);
  return b;
}

Result<VPNBatchAck> ParseVPNBatchAck(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  if (payload.size() < kBatchAckHeader || payload[0] != kReplyBatchAck) {
    return Error::make("bad VPN batch ACK");
  }
  const uint8_t* p = payload.data();
  VPNBatchAck a;
  a.next = getU32(p + 1);
  a.refused = getU16(p + 5);
  const size_t textLen = payload.size() - kBatchAckHeader;
  if ((a.refused == 0 && textLen != 0) || textLen > kMaxErrorText) {
    return Error::make("bad VPN batch ACK");
  }
  a.refusal = std::string_view(reinterpret_cast<const char*>(p + kBatchAckHeader), textLen);
  return a;
}

Bytes BuildVPNBatchAck(uint32_t next, int64_t refused, std::string_view refusal) {
  const uint16_t count = uint16_t(std::clamp<int64_t>(refused, 0, 0xFFFF));
  const size_t n = count == 0 ? 0 : std::min(refusal.size(), kMaxErrorText);
  Bytes b(kBatchAckHeader + n);
  b[0] = kReplyBatchAck;
  putU32(b.data() + 1, next);
  putU16(b.data() + 5, count);
  if (n != 0) std::memcpy(b.data() + kBatchAckHeader, refusal.data(), n);
  return b;
}

Result<VPNBatchData> ParseVPNBatchData(ByteView payload, bool offloadRecords) {
  if (Error e = CheckErrorReply(payload)) return e;
  VPNBatchData d;
  if (payload.size() == 1 && payload[0] == kReplyEmpty) {
    d.empty = true;
    return d;
  }
  if (payload.size() < kBatchDataHeader + kBatchRecordHeader + 1 ||
      payload[0] != kReplyBatchData) {
    return Error::make("bad VPN batch DATA response type/length");
  }
  d.first = getU32(payload.data() + 1);
  if (!parseRecords(payload.subspan(kBatchDataHeader), getU16(payload.data() + 5), d.packets,
                    offloadRecords)) {
    return Error::make("bad VPN batch DATA packets");
  }
  return d;
}

BatchBuilder BatchBuilder::pushBatch(const VPNSessionID& sid, uint32_t first) {
  Bytes h(kPushBatchHeader);
  h[0] = kCmdPushBatch;
  std::memcpy(h.data() + 1, sid.data(), sid.size());
  putU32(h.data() + 17, first);
  return BatchBuilder(std::move(h), 21);
}

BatchBuilder BatchBuilder::dataBatch(uint32_t first) {
  Bytes h(kBatchDataHeader);
  h[0] = kReplyBatchData;
  putU32(h.data() + 1, first);
  return BatchBuilder(std::move(h), 5);
}

bool BatchBuilder::add(ByteView packet) {
  if (packet.empty() || packet.size() > 0xFFFF || count_ >= kMaxBatchPackets) return false;
  const size_t at = buf_.size();
  buf_.resize(at + kBatchRecordHeader + packet.size());
  putU16(buf_.data() + at, uint16_t(packet.size()));
  std::memcpy(buf_.data() + at + kBatchRecordHeader, packet.data(), packet.size());
  ++count_;
  return true;
}

bool BatchBuilder::addWithOffload(const offload::OffloadHeader& h, ByteView packet) {
  const size_t prefix = OffloadPrefixSize(h);
  if (packet.empty() || packet.size() > 0xFFFF || count_ >= kMaxBatchPackets) return false;
  const size_t at = buf_.size();
  buf_.resize(at + kBatchRecordHeader + prefix + packet.size());
  putU16(buf_.data() + at, uint16_t(packet.size()));  // the packet's bytes, not the prefix's
  PutOffloadPrefix(h, buf_.data() + at + kBatchRecordHeader);
  std::memcpy(buf_.data() + at + kBatchRecordHeader + prefix, packet.data(), packet.size());
  ++count_;
  return true;
}

bool BatchBuilder::addOffloadBody(ByteView body) {
  if (body.empty()) return false;
  const size_t prefix = OffloadPrefixSizeOf(body[0]);
  if (body.size() <= prefix || body.size() - prefix > 0xFFFF || count_ >= kMaxBatchPackets) {
    return false;
  }
  const size_t at = buf_.size();
  buf_.resize(at + kBatchRecordHeader + body.size());
  putU16(buf_.data() + at, uint16_t(body.size() - prefix));
  std::memcpy(buf_.data() + at + kBatchRecordHeader, body.data(), body.size());
  ++count_;
  return true;
}

Bytes BatchBuilder::take() {
  putU16(buf_.data() + countAt_, uint16_t(count_));
  count_ = 0;
  return std::move(buf_);
}

Result<Bytes> BuildVPNPushBatch(const VPNSessionID& sid, uint32_t first,
                                std::span<const ByteView> packets) {
  return buildAll(BatchBuilder::pushBatch(sid, first), packets);
}

Result<Bytes> BuildVPNBatchData(uint32_t first, std::span<const ByteView> packets) {
  return buildAll(BatchBuilder::dataBatch(first), packets);
}

}  // namespace vx::protocol
