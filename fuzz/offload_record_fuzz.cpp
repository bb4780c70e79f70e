// The offload prefix of a batch record as a peer sends it: a record either fails to parse or
// its prefix, written again, gives back exactly the bytes it came in; and what the intake's
// exact check lets through cuts into whole packets (the cutting itself is offload_fuzz's).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/offload/gso.h"
#include "internal/protocol/offload_record.h"

using namespace vx;
using vx::fuzz::hex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const protocol::ByteView body(data, size);
  Result<protocol::OffloadRecord> r = protocol::ParseOffloadRecord(body);
  if (!r) return 0;
  FUZZ_CHECK(!r->packet.empty());
  std::vector<uint8_t> again(protocol::OffloadPrefixSize(r->header));
  protocol::PutOffloadPrefix(r->header, again.data());
  again.insert(again.end(), r->packet.begin(), r->packet.end());
  FUZZ_CHECK_MSG(fuzz::sameBytes(again, body), hex(body));
  Result<offload::OffloadHeader> checked = offload::CheckOffload(r->header, r->packet, /*exact=*/true);
  if (!checked) return 0;
  FUZZ_CHECK(*checked == r->header);
  if (checked->plain()) return 0;  // a plain packet is the packet inspection's to judge
  std::vector<uint8_t> scratch;
  size_t n = 0;
  offload::Segment(*checked, r->packet, scratch, [&](std::span<const uint8_t> p) {
    FUZZ_CHECK(offload::ShapeOf(p).ok());
    ++n;
  });
  FUZZ_CHECK(n == offload::CountSegments(*checked, r->packet.size()).packets);
  return 0;
}
