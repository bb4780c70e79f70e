#include "internal/offload/test_packets.h"

#include "internal/offload/checksum.h"
#include "internal/offload/wire_bytes.h"

namespace vx::offload::test {

namespace {

// The IP header for `l4` transport bytes of `proto`.
std::vector<uint8_t> ipHeader(int version, uint8_t proto, size_t l4, uint16_t id,
                              uint32_t flowLabel) {
  if (version == 4) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    put16(h.data() + 2, uint16_t(20 + l4));
    put16(h.data() + 4, id);
    put16(h.data() + 6, 0x4000);  // DF
    h[8] = 64;
    h[9] = proto;
    const uint8_t src[4] = {10, 123, 0, 2}, dst[4] = {198, 18, 0, 2};
    std::copy(src, src + 4, h.begin() + 12);
    std::copy(dst, dst + 4, h.begin() + 16);
    put16(h.data() + 10, uint16_t(~onesSum(h)));
    return h;
  }
  std::vector<uint8_t> h(40, 0);
  put32(h.data(), (6u << 28) | (flowLabel & 0xFFFFF));
  put16(h.data() + 4, uint16_t(l4));
  h[6] = proto;
  h[7] = 64;
  const uint8_t src[16] = {0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  std::copy(src, src + 16, h.begin() + 8);
  std::copy(dst, dst + 16, h.begin() + 24);
  return h;
}

std::span<const uint8_t> srcOf(std::span<const uint8_t> p) {
  return (p[0] >> 4) == 4 ? p.subspan(12, 4) : p.subspan(8, 16);
}
std::span<const uint8_t> dstOf(std::span<const uint8_t> p) {
  return (p[0] >> 4) == 4 ? p.subspan(16, 4) : p.subspan(24, 16);
}
size_t ihl(std::span<const uint8_t> p) { return (p[0] >> 4) == 4 ? (p[0] & 15) * 4 : 40; }
uint8_t protoOf(std::span<const uint8_t> p) { return (p[0] >> 4) == 4 ? p[9] : p[6]; }

void setTransportChecksum(std::vector<uint8_t>& p) {
  const size_t l4 = ihl(p);
  const size_t at = l4 + (protoOf(p) == 6 ? 16 : 6);
  put16(p.data() + at, 0);
  const uint16_t pseudo = pseudoHeaderSum(srcOf(p), dstOf(p), protoOf(p), uint32_t(p.size() - l4));
  put16(p.data() + at,
        finishChecksum(onesSum(std::span<const uint8_t>(p).subspan(l4), pseudo)));
}

}  // namespace

std::vector<uint8_t> tcpPacket(const TcpSpec& s, std::span<const uint8_t> payload) {
  const size_t th = 20 + s.optionBytes;
  std::vector<uint8_t> p = ipHeader(s.version, 6, th + payload.size(), s.id, s.flowLabel);
  const size_t at = p.size();
  p.resize(at + th, 0);
  uint8_t* t = p.data() + at;
  put16(t, 40000);
  put16(t + 2, 5201);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = uint8_t((th / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  for (size_t i = 20; i < th; ++i) t[i] = 1;  // NOPs
  if (s.optionBytes >= 12) {  // a timestamp option after two NOPs
    t[22] = 8;
    t[23] = 10;
    put32(t + 24, 0x01020304);
    put32(t + 28, 0x05060708);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  setTransportChecksum(p);
  return p;
}

std::vector<uint8_t> udpPacket(int version, std::span<const uint8_t> payload, uint16_t id) {
  std::vector<uint8_t> p = ipHeader(version, 17, 8 + payload.size(), id, 0);
  const size_t at = p.size();
  p.resize(at + 8, 0);
  put16(p.data() + at, 5000);
  put16(p.data() + at + 2, 53);
  put16(p.data() + at + 4, uint16_t(8 + payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  setTransportChecksum(p);
  return p;
}

std::vector<uint8_t> counting(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
  return v;
}

bool checksumsHold(std::span<const uint8_t> p) {
  if ((p[0] >> 4) == 4 && onesSum(p.subspan(0, ihl(p))) != 0xFFFF) return false;
  const size_t l4 = ihl(p);
  const uint16_t pseudo = pseudoHeaderSum(srcOf(p), dstOf(p), protoOf(p), uint32_t(p.size() - l4));
  return onesSum(p.subspan(l4), pseudo) == 0xFFFF;
}

void makePartial(std::vector<uint8_t>& p) {
  const size_t l4 = ihl(p);
  const size_t at = l4 + (protoOf(p) == 6 ? 16 : 6);
  put16(p.data() + at, pseudoHeaderSum(srcOf(p), dstOf(p), protoOf(p), uint32_t(p.size() - l4)));
}

}  // namespace vx::offload::test
