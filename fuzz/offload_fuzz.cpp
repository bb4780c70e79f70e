// The offload header and the user-space segmentation and coalescing behind it: the first 10
// bytes are the header as a TUN device writes it, the rest the packet. Whatever a header
// says, the checks either refuse it or hand back one whose packet cuts into well-formed
// packets with right checksums, as many as the count says, whose payloads make up the
// original's; cutting it into pieces first gives the same packets; and joining those
// packets again gives super-packets that cut into them once more.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/offload/checksum.h"
#include "internal/offload/coalesce.h"
#include "internal/offload/gso.h"

using namespace vx::offload;
using vx::fuzz::hex;

namespace {

// The transport checksum, and with `ip` the IPv4 header's (cut packets get a new header;
// a packet that is only completed keeps the one it came with).
bool checksumsHold(std::span<const uint8_t> p, const PacketShape& s, bool ip) {
  if (ip && s.version == 4 && onesSum(p.subspan(0, s.ipHeader)) != 0xFFFF) return false;
  const auto src = s.version == 4 ? p.subspan(12, 4) : p.subspan(8, 16);
  const auto dst = s.version == 4 ? p.subspan(16, 4) : p.subspan(24, 16);
  const uint16_t pseudo =
      pseudoHeaderSum(src, dst, s.protocol, static_cast<uint32_t>(p.size() - s.ipHeader));
  return onesSum(p.subspan(s.ipHeader), pseudo) == 0xFFFF;
}

std::vector<std::vector<uint8_t>> cut(const OffloadHeader& h, std::span<const uint8_t> p) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  Segment(h, p, scratch, [&](std::span<const uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  return out;
}

void fuzzOne(const uint8_t* data, size_t size) {
  if (size < kVnetHeaderSize) return;
  const std::span<const uint8_t, kVnetHeaderSize> raw(data, kVnetHeaderSize);
  const std::span<const uint8_t> packet(data + kVnetHeaderSize, size - kVnetHeaderSize);
  vx::Result<OffloadHeader> decoded = DecodeVnetHeader(raw);
  if (!decoded) return;
  uint8_t again[kVnetHeaderSize];
  EncodeVnetHeader(*decoded, again);
  vx::Result<OffloadHeader> redecoded = DecodeVnetHeader(again);
  FUZZ_CHECK(redecoded.ok() && *redecoded == *decoded);

  vx::Result<OffloadHeader> checked = CheckOffload(*decoded, packet, /*exact=*/false);
  if (!checked) return;
  // What the checks hand back passes the peer's exact check.
  FUZZ_CHECK(CheckOffload(*checked, packet, /*exact=*/true).ok());
  if (checked->plain()) return;

  const auto segs = cut(*checked, packet);
  const WireCount count = CountSegments(*checked, packet.size());
  FUZZ_CHECK_MSG(segs.size() == count.packets, hex(packet));
  uint64_t bytes = 0;
  std::vector<uint8_t> payload;
  for (const auto& s : segs) {
    bytes += s.size();
    vx::Result<PacketShape> shape = ShapeOf(s);
    FUZZ_CHECK_MSG(shape.ok(), hex(s));
    FUZZ_CHECK_MSG(checksumsHold(s, *shape, checked->gso != GsoType::None), hex(s));
    if (checked->gso != GsoType::None) {
      FUZZ_CHECK(s.size() <= size_t(checked->headerLength) + checked->segmentSize);
      payload.insert(payload.end(), s.begin() + checked->headerLength, s.end());
    }
  }
  FUZZ_CHECK(bytes == count.bytes);
  if (checked->gso == GsoType::None) return;
  FUZZ_CHECK(std::equal(payload.begin(), payload.end(), packet.begin() + checked->headerLength,
                        packet.end()) &&
             payload.size() == packet.size() - checked->headerLength);

  // In pieces first: the same packets.
  const size_t maxBytes = size_t(checked->headerLength) + checked->segmentSize * (1 + data[0] % 4);
  std::vector<std::vector<uint8_t>> viaPieces;
  std::vector<uint8_t> scratch;
  Split(*checked, packet, maxBytes, scratch, [&](const OffloadHeader& h, std::span<const uint8_t> p) {
    FUZZ_CHECK(p.size() <= maxBytes || p.size() == packet.size());
    vx::Result<OffloadHeader> ok = CheckOffload(h, p, /*exact=*/true);
    FUZZ_CHECK_MSG(ok.ok(), ok ? "" : ok.error().message());
    for (auto& s : cut(h, p)) viaPieces.push_back(std::move(s));
  });
  FUZZ_CHECK(viaPieces == segs);

  // Joined again: what comes out cuts into the same packets.
  std::vector<std::vector<uint8_t>> rejoined;
  Coalescer c([&](const OffloadHeader& h, std::span<const uint8_t> p) {
    vx::Result<OffloadHeader> ok = CheckOffload(h, p, /*exact=*/true);
    FUZZ_CHECK_MSG(ok.ok(), ok ? "" : ok.error().message());
    for (auto& s : cut(h, p)) rejoined.push_back(std::move(s));
  });
  for (const auto& s : segs) c.add(s);
  c.flush();
  FUZZ_CHECK(rejoined == segs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzOne(data, size);
  return 0;
}
