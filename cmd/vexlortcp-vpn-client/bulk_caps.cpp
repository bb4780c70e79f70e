#include "cmd/vexlortcp-vpn-client/bulk_caps.h"

#include <algorithm>

#include "cmd/vexlortcp-vpn-client/lane.h"

namespace vx::client {

BulkWishes wishesFor(const vpnClientOptions& o) {
  BulkWishes w;
  if (o.lanes >= 1) {
    w.bits |= protocol::kCapLanes;
    w.params.addNumber(protocol::kParamLanes,
                       static_cast<uint64_t>(std::min<int64_t>(o.lanes, protocol::kMaxLanes)), 1);
  }
  // The lane pumps carry plain packets only: with lanes wished, offload is not asked for.
  if (o.bulkOffload && o.lanes < 1) w.bits |= protocol::kCapOffload;
  return w;
}

Result<BulkGrant> readGrant(const BulkWishes& asked, protocol::ByteView reply) {
  Result<protocol::VPNCapsGranted> g = protocol::ParseVPNCapsGranted(reply);
  if (!g) return g.error();
  if ((g->bits & ~asked.bits) != 0) return Error::make("bad VPN CAPS response");
  return BulkGrant{g->bits, std::move(g->params)};
}

asio::awaitable<Result<BulkGrant>> askForCaps(vpnClient& c, const BulkWishes& wishes) {
  if (wishes.bits == 0) co_return BulkGrant{};
  Result<Bytes> req = protocol::BuildVPNCaps(c.sid, wishes.bits, wishes.params);
  if (!req) co_return req.error();
  Result<Bytes> resp = co_await doControl(c.control, *req);
  if (!resp) co_return resp.error();
  co_return readGrant(wishes, *resp);
}

}  // namespace vx::client
