// The offload prefix of a batch record as a peer sends it: a record either fails to parse or
// its prefix, written again, gives back exactly the bytes it came in; what the intake's
// exact check lets through cuts into whole packets (the cutting itself is offload_fuzz's);
// and the same bytes read as the records of a BATCH DATA reply of an offload session (one
// to three of them) are either refused or written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/offload/gso.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/offload_record.h"

using namespace vx;
using vx::fuzz::hex;

namespace {

void fuzzBatch(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint16_t count = uint16_t(1 + data[0] % 3);
  std::vector<uint8_t> payload = {protocol::kReplyBatchData, 0, 0, 0, 9, 0, uint8_t(count)};
  payload.insert(payload.end(), data + 1, data + size);
  Result<protocol::VPNBatchData> d = protocol::ParseVPNBatchData(payload, /*offloadRecords=*/true);
  if (!d) return;
  FUZZ_CHECK(d->packets.size() == count && d->first == 9);
  protocol::BatchBuilder b = protocol::BatchBuilder::dataBatch(9);
  for (protocol::ByteView rec : d->packets) FUZZ_CHECK(b.addOffloadBody(rec));
  FUZZ_CHECK_MSG(fuzz::sameBytes(b.take(), payload), hex(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzBatch(data, size);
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
