// See dispatch_batch.h: who may send a batch request, and its two handlers.
#include "cmd/vexlortcp-vpn-server/dispatch_batch.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <optional>
#include <vector>

#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/offload_record.h"
#include "internal/protocol/messages.h"

namespace vx::server {

namespace {

// The target of a parsed batch request, or the refusal of one its parser refused.
template <class Parsed>
BatchTarget batchTarget(const Request& r, const Result<Parsed>& parsed) {
  if (!parsed) return {nullptr, refuseBatch(r, parsed.error().message())};
  return bulkTarget(r, parsed->sid);
}

}  // namespace

BatchTarget bulkTarget(const Request& r, const protocol::VPNSessionID& sid) {
  NamedSession named = namedSession(r, sid);
  if (named.refusal) return {nullptr, std::move(named.refusal)};
  if (!named.session->bulkAllowed()) return {nullptr, reply(protocol::BuildNonVPNError())};
  return {std::move(named.session), std::nullopt};
}

Reply refuseBatch(const Request& r, std::string_view error) {
  std::shared_ptr<vpnSession> session;
  if (r.payload.size() >= 1 + sizeof(protocol::VPNSessionID)) {
    protocol::VPNSessionID sid;
    std::copy_n(r.payload.begin() + 1, sid.size(), sid.begin());
    session = r.manager.get(sid);
  }
  if (!session || !session->bulkAllowed()) return reply(protocol::BuildNonVPNError());
  return replyError(error);
}

namespace {

// A batch of a session with offload records: each record's prefix read, the packet behind
// it handed to the intake with its header; a record whose prefix cannot be read is refused
// as a malformed packet, and its number used, as for any refusal.
Result<vpnSession::BatchPushResult> pushOffloadRecords(vpnSession& s,
                                                       const protocol::VPNPushBatch& batch) {
  std::vector<protocol::ByteView> packets;
  std::vector<offload::OffloadHeader> headers;
  std::vector<Error> unreadable;
  packets.reserve(batch.packets.size());
  headers.reserve(batch.packets.size());
  unreadable.reserve(batch.packets.size());
  for (const protocol::ByteView record : batch.packets) {
    Result<protocol::OffloadRecord> r = protocol::ParseOffloadRecord(record);
    packets.push_back(r ? r->packet : record);
    headers.push_back(r ? r->header : offload::OffloadHeader{});
    unreadable.push_back(r ? Error() : r.error());
  }
  return s.pushBatch(batch.first, packets, headers, unreadable);
}

// Whether the session a batch request names reads its records with their offload prefix.
bool takesOffloadRecords(const Request& r) {
  if (r.payload.size() < 1 + sizeof(protocol::VPNSessionID)) return false;
  protocol::VPNSessionID sid;
  std::memcpy(sid.data(), r.payload.data() + 1, sid.size());
  std::shared_ptr<vpnSession> s = r.manager.get(sid);
  return s && s->offloadRecords();
}

}  // namespace

Reply answerPushBatch(const Request& r) {
  Result<protocol::VPNPushBatch> batch =
      protocol::ParseVPNPushBatch(r.payload, takesOffloadRecords(r));
  BatchTarget t = batchTarget(r, batch);
  if (t.refusal) return std::move(*t.refusal);
  // A lanes session's batches may come over several connections, out of order (and it
  // takes no offload records).
  Result<vpnSession::BatchPushResult> pushed =
      t.session->lanesOn()         ? t.session->pushLanes(batch->first, batch->packets)
      : t.session->offloadRecords() ? pushOffloadRecords(*t.session, *batch)
                                    : t.session->pushBatch(batch->first, batch->packets);
  if (!pushed) return proven(replyError(pushed.error().message()));
  Reply ack = proven(
      reply(protocol::BuildVPNBatchAck(pushed->next, pushed->refused, pushed->firstRefusal)));
  ack.lane = t.session->lanesOn();
  return ack;
}

asio::awaitable<Reply> answerPullBatch(const Request& r) {
  Result<protocol::VPNPullBatch> pull = protocol::ParseVPNPullBatch(r.payload);
  BatchTarget t = batchTarget(r, pull);
  if (t.refusal) co_return std::move(*t.refusal);
  // A lanes session numbers its packets as PULL NEXT hands them out: there is no packet
  // `from` to serve.
  if (t.session->lanesOn()) co_return proven(replyError("VPN session downloads with PULL NEXT"));
  // A request that asks for packets an earlier reply on this connection handed out already
  // was sent before that reply arrived: it goes on from there.
  uint32_t from = pull->from;
  BatchCursor* cursor = r.cursor;
  if (cursor != nullptr && cursor->have && protocol::seqBefore(from, cursor->next)) {
    from = cursor->next;
  }
  // A peer that leaves too much of its replies unread gets no new one until it takes some;
  // after the poll wait it hears that nothing came (its acknowledgement was applied).
  if (r.link != nullptr && !co_await r.link->roomForReply(r.manager.pollWait)) {
    t.session->acknowledge(pull->ack, from);
    co_return proven(reply(protocol::BuildVPNEmpty()));
  }
  Result<vpnSession::BatchPullResult> got =
      co_await t.session->pullBatch(pull->ack, from, pull->budget, r.manager.pollWait);
  if (!got) co_return proven(replyError(got.error().message()));
  if (got->payload.empty()) co_return proven(reply(protocol::BuildVPNEmpty()));
  if (cursor != nullptr) *cursor = BatchCursor{true, got->end};
  if (r.link != nullptr) r.link->chargeReply(got->payload.size());
  co_return proven(reply(std::move(got->payload)));
}

}  // namespace vx::server
