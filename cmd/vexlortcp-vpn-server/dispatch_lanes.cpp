// See dispatch_lanes.h.
#include "cmd/vexlortcp-vpn-server/dispatch_lanes.h"

#include <algorithm>
#include <memory>

#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/lanes.h"
#include "internal/protocol/messages.h"

namespace vx::server {

Reply refuseLanes(const Request& r, std::string_view error) {
  std::shared_ptr<vpnSession> session;
  if (r.payload.size() >= 1 + sizeof(protocol::VPNSessionID)) {
    protocol::VPNSessionID sid;
    std::copy_n(r.payload.begin() + 1, sid.size(), sid.begin());
    session = r.manager.get(sid);
  }
  if (!session || !session->bulkAllowed() || !session->lanesOn()) {
    return reply(protocol::BuildNonVPNError());
  }
  return replyError(error);
}

asio::awaitable<Reply> answerPullNext(const Request& r) {
  Result<protocol::VPNPullNext> pull = protocol::ParseVPNPullNext(r.payload);
  if (!pull) co_return refuseLanes(r, pull.error().message());
  BatchTarget t = bulkTarget(r, pull->sid);
  if (t.refusal) co_return std::move(*t.refusal);
  if (!t.session->lanesOn()) co_return reply(protocol::BuildNonVPNError());
  Result<vpnSession::BatchPullResult> got =
      co_await t.session->pullNext(*pull, r.manager.pollWait, r.cursor);
  if (!got) co_return proven(replyError(got.error().message()));
  if (got->payload.empty()) co_return onLane(reply(protocol::BuildVPNEmpty()));
  co_return onLane(reply(std::move(got->payload)));
}

}  // namespace vx::server
