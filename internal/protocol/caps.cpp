#include "internal/protocol/caps.h"

#include <cstring>

namespace vx::protocol {

namespace {

constexpr size_t kParamHeader = 2;  // type, length

// Parameters filling `rest` exactly; false when one runs past its end.
bool parseParams(ByteView rest, CapParams& out) {
  size_t pos = 0;
  while (pos < rest.size()) {
    if (rest.size() - pos < kParamHeader) return false;
    const uint8_t type = rest[pos];
    const size_t n = rest[pos + 1];
    pos += kParamHeader;
    if (rest.size() - pos < n) return false;
    out.add(type, rest.subspan(pos, n));
    pos += n;
  }
  return true;
}

void putParams(uint8_t* p, const CapParams& params) {
  for (const CapParams::Param& param : params.all()) {
    p[0] = param.type;
    p[1] = uint8_t(param.value.size());
    if (!param.value.empty()) std::memcpy(p + kParamHeader, param.value.data(), param.value.size());
    p += kParamHeader + param.value.size();
  }
}

}  // namespace

void CapParams::addNumber(uint8_t type, uint64_t value, size_t width) {
  if (width < 1) width = 1;
  if (width > 8) width = 8;
  Param p{type, std::vector<uint8_t>(width)};
  for (size_t i = 0; i < width; ++i) p.value[width - 1 - i] = uint8_t(value >> (8 * i));
  params_.push_back(std::move(p));
}

bool CapParams::add(uint8_t type, ByteView value) {
  if (value.size() > 0xFF) return false;
  params_.push_back(Param{type, std::vector<uint8_t>(value.begin(), value.end())});
  return true;
}

const CapParams::Param* CapParams::find(uint8_t type) const {
  for (const Param& p : params_) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

std::optional<uint64_t> CapParams::number(uint8_t type) const {
  const Param* p = find(type);
  if (p == nullptr || p->value.empty() || p->value.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (const uint8_t b : p->value) v = (v << 8) | b;
  return v;
}

size_t CapParams::encodedSize() const {
  size_t n = 0;
  for (const Param& p : params_) n += kParamHeader + p.value.size();
  return n;
}

Result<VPNCaps> ParseVPNCaps(ByteView payload) {
  if (payload.size() < kCapsHeader || payload.size() > kMaxCapsPayload ||
      payload[0] != kCmdCaps) {
    return Error::make("bad VPN CAPS");
  }
  VPNCaps c;
  std::memcpy(c.sid.data(), payload.data() + 1, c.sid.size());
  c.bits = getU32(payload.data() + 17);
  if (!parseParams(payload.subspan(kCapsHeader), c.params)) {
    return Error::make("bad VPN CAPS parameters");
  }
  return c;
}

Result<Bytes> BuildVPNCaps(const VPNSessionID& sid, uint32_t bits, const CapParams& params) {
  const size_t n = kCapsHeader + params.encodedSize();
  if (n > kMaxCapsPayload) return Error::make("invalid VPN CAPS");
  Bytes b(n);
  b[0] = kCmdCaps;
  std::memcpy(b.data() + 1, sid.data(), sid.size());
  putU32(b.data() + 17, bits);
  putParams(b.data() + kCapsHeader, params);
  return b;
}

Result<VPNCapsGranted> ParseVPNCapsGranted(ByteView payload) {
  if (Error e = CheckErrorReply(payload)) return e;
  if (payload.size() < kCapsReplyHeader || payload.size() > kMaxCapsPayload ||
      payload[0] != kReplyCaps) {
    return Error::make("bad VPN CAPS response");
  }
  VPNCapsGranted g;
  g.bits = getU32(payload.data() + 1);
  if (!parseParams(payload.subspan(kCapsReplyHeader), g.params)) {
    return Error::make("bad VPN CAPS response");
  }
  return g;
}

Result<Bytes> BuildVPNCapsGranted(uint32_t bits, const CapParams& params) {
  const size_t n = kCapsReplyHeader + params.encodedSize();
  if (n > kMaxCapsPayload) return Error::make("invalid VPN CAPS response");
  Bytes b(n);
  b[0] = kReplyCaps;
  putU32(b.data() + 1, bits);
  putParams(b.data() + kCapsReplyHeader, params);
  return b;
}

}  // namespace vx::protocol
