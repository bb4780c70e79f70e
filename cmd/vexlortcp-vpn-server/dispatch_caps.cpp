// See dispatch_caps.h: the table of capabilities and the CAPS handler.
#include "cmd/vexlortcp-vpn-server/dispatch_caps.h"

#include <algorithm>

#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/session.h"

namespace vx::server {

namespace {

// Lanes: as many connections per direction as the client asks for, up to the server's
// most; the reorder bytes and the download window's ceiling are the server's.
bool grantLanes(const protocol::CapParams& asked, const CapsSettings& server, SessionCaps& s) {
  const int64_t want = static_cast<int64_t>(asked.number(protocol::kParamLanes).value_or(1));
  // One lane is still lanes: the window and the numbering at hand-out come with it.
  if (server.maxLanes < 1 || want < 1) return false;
  s.lanes = std::min(want, std::min<int64_t>(server.maxLanes, protocol::kMaxLanes));
  s.reorderBytes = std::clamp<int64_t>(server.reorderBytes, 0, 0xFFFFFFFF);
  s.windowMax = std::clamp<int64_t>(server.windowMax, 1, 0xFFFFFFFF);
  s.queueTarget = server.queueTarget;
  return true;
}
void describeLanes(const SessionCaps& s, protocol::CapParams& reply) {
  reply.addNumber(protocol::kParamLanes, static_cast<uint64_t>(s.lanes), 1);
  reply.addNumber(protocol::kParamReorderBytes, static_cast<uint64_t>(s.reorderBytes), 4);
  reply.addNumber(protocol::kParamWindowMax, static_cast<uint64_t>(s.windowMax), 4);
}

// Segmentation offload takes no parameters: granted whenever the server has it on, but not
// beside lanes, whose queue and batches carry plain packets only.
bool grantOffload(const protocol::CapParams&, const CapsSettings& server, SessionCaps& s) {
  return server.offload && !s.has(protocol::kCapLanes);
}

constexpr Capability kCapabilities[] = {
    {.bit = protocol::kCapLanes, .name = "lanes", .grant = grantLanes, .describe = describeLanes},
    {protocol::kCapOffload, "segmentation offload", 0, grantOffload, nullptr},
};

}  // namespace

std::span<const Capability> serverCapabilities() { return kCapabilities; }

SessionCaps decideCaps(std::span<const Capability> rows, uint32_t asked,
                       const protocol::CapParams& params, const CapsSettings& server) {
  SessionCaps caps;
  for (const Capability& row : rows) {
    if ((asked & row.bit) == 0 || (caps.bits & row.needs) != row.needs) continue;
    SessionCaps tried = caps;
    if (row.grant != nullptr && row.grant(params, server, tried)) {
      caps = tried;
      caps.bits |= row.bit;
    }
  }
  return caps;
}

protocol::Bytes capsReply(std::span<const Capability> rows, const SessionCaps& settled) {
  protocol::CapParams params;
  for (const Capability& row : rows) {
    if (settled.has(row.bit) && row.describe != nullptr) row.describe(settled, params);
  }
  Result<protocol::Bytes> b = protocol::BuildVPNCapsGranted(settled.bits, params);
  // Every row's parameters are a few bytes: far below the limit.
  return b ? std::move(b).value() : protocol::BuildVPNError("CAPS reply too large");
}

Reply answerCaps(const Request& r) {
  Result<protocol::VPNCaps> caps = protocol::ParseVPNCaps(r.payload);
  if (!caps) return refuseBatch(r, caps.error().message());
  BatchTarget t = bulkTarget(r, caps->sid);
  if (t.refusal) return std::move(*t.refusal);
  const std::span<const Capability> rows = serverCapabilities();
  const SessionCaps settled =
      t.session->settleCaps(decideCaps(rows, caps->bits, caps->params, r.manager.caps));
  // From this reply on the client's records carry their prefix, and so do ours.
  if (settled.has(protocol::kCapOffload)) t.session->allowOffloadRecords();
  return proven(reply(capsReply(rows, settled)));
}

}  // namespace vx::server
