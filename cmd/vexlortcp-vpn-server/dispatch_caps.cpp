// See dispatch_caps.h: the table of capabilities and the CAPS handler.
#include "cmd/vexlortcp-vpn-server/dispatch_caps.h"

#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/session.h"

namespace vx::server {

namespace {

// Segmentation offload takes no parameters: granted whenever the server has it on.
bool grantOffload(const protocol::CapParams&, const CapsSettings& server, SessionCaps&) {
  return server.offload;
}

constexpr Capability kCapabilities[] = {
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
