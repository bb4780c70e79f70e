// The table of request kinds; see request_kinds.h.
#include "cmd/vexlortcp-vpn-server/request_kinds.h"

#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"
#include "cmd/vexlortcp-vpn-server/dispatch_caps.h"
#include "cmd/vexlortcp-vpn-server/dispatch_lanes.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/lanes.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::server {

namespace {

// A handler that always answers at once, as a row's `now`.
template <Reply (*Handler)(const Request&)>
std::optional<Reply> atOnce(const Request& r) {
  return Handler(r);
}

// The longest payloads are the largest messages of each kind: an OPEN with a 65,535-byte
// token, a PUSH with a 65,535-byte fragment, and for a PUSH BATCH the largest batch that
// the long OPENED grants, though only to a connection that has shown it belongs to a bulk
// session: any other gets the bound of the largest base PUSH. The tooLong texts are what each parser answers a payload over the
// bound, whatever its bytes: the length is the first thing it checks that such a payload
// fails (an OPEN's token length field cannot reach it, nor a PUSH's total its fragment).
constexpr size_t kLargestPush = 1 + 16 + 4 + 2 + 2 + 65535;  // sid, seq, offset, total, fragment

constexpr RequestKind kKinds[] = {
    {.first = protocol::kCmdOpen,
     .name = "OPEN",
     .maxPayload = 1 + 16 + 2 + 65535 + 4 + 16 + 2,  // sid, token length, token, IPv4, IPv6, MTU
     .now = atOnce<answerOpen>,
     .tooLongError = "bad VPN OPEN length"},
    {.first = protocol::kCmdPush,
     .name = "PUSH",
     .maxPayload = kLargestPush,
     .now = atOnce<answerPush>,
     .tooLongError = "bad VPN PUSH fragment bounds"},
    {.first = protocol::kCmdPull,
     .name = "PULL",
     .maxPayload = 1 + 16 + 4 + 4 + 2 + 2,  // sid, ack, seq, offset, limit
     .now = answerPullNow,
     .later = answerPull,
     .tooLongError = "bad VPN PULL"},
    {.first = protocol::kCmdClose,
     .name = "CLOSE",
     .maxPayload = 1 + 16,  // sid
     .now = atOnce<answerClose>,
     .tooLongError = "bad VPN CLOSE"},
    {.first = protocol::kCmdPushBatch,
     .name = "PUSH BATCH",
     .maxPayload = protocol::kMaxFramePayload,
     .unprovenMaxPayload = kLargestPush,
     .extension = Extension::bulk,
     .now = atOnce<answerPushBatch>,
     .tooLongError = "bad VPN batch PUSH packets",
     .refuse = refuseBatch},
    {.first = protocol::kCmdPullBatch,
     .name = "PULL BATCH",
     .maxPayload = protocol::kPullBatchSize,
     .extension = Extension::bulk,
     .later = answerPullBatch,
     .tooLongError = "bad VPN batch PULL",
     .refuse = refuseBatch},
    {.first = protocol::kCmdCaps,
     .name = "CAPS",
     .maxPayload = protocol::kMaxCapsPayload,
     .extension = Extension::bulk,
     .now = atOnce<answerCaps>,
     .tooLongError = "bad VPN CAPS",
     .refuse = refuseBatch},
    {.first = protocol::kCmdPullNext,
     .name = "PULL NEXT",
     .maxPayload = protocol::kPullNextSize,
     .extension = Extension::bulk,
     .later = answerPullNext,
     .tooLongError = "bad VPN PULL NEXT",
     .refuse = refuseLanes},
};

constexpr bool wellFormed(std::span<const RequestKind> kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    const RequestKind& k = kinds[i];
    // Every kind is answered somehow, and a payload of it has at least its first byte.
    if ((k.now == nullptr && k.later == nullptr) || k.maxPayload == 0) return false;
    if (k.maxPayload > protocol::kMaxFramePayload || k.tooLongError.empty()) return false;
    if (k.unprovenMaxPayload > k.maxPayload) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kinds[j].first == k.first) return false;
    }
  }
  return true;
}
// g++ with AddressSanitizer cannot compare a function's address in a constant expression.
#if !(defined(__SANITIZE_ADDRESS__) && !defined(__clang__))
static_assert(wellFormed(kKinds), "every request kind has a handler, a bound and a first byte of its own");
#endif

bool known(const RequestKind& k, bool bulk) {
  switch (k.extension) {
    case Extension::none:
      return true;
    case Extension::bulk:
      return bulk;
  }
  return false;
}

}  // namespace

std::span<const RequestKind> allRequestKinds() { return kKinds; }

RequestKinds::RequestKinds(bool bulk) {
  for (const RequestKind& k : kKinds) {
    if (known(k, bulk)) byFirst_[k.first] = &k;
  }
}

const RequestKinds& RequestKinds::forServer(bool bulk) {
  static const RequestKinds base(false);
  static const RequestKinds withBulk(true);
  return bulk ? withBulk : base;
}

}  // namespace vx::server
