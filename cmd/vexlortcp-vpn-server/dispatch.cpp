// See dispatch.h: no state, no lock, no connection.
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/caps.h"
#include "internal/protocol/messages.h"

namespace vx::server {

Reply reply(protocol::Bytes payload) {
  Reply r;
  r.payload = std::move(payload);
  return r;
}

Reply replyError(std::string_view text) { return reply(protocol::BuildVPNError(text)); }

Reply proven(Reply r) {
  r.proven = true;
  return r;
}

Reply onLane(Reply r) {
  r.proven = true;
  r.lane = true;
  return r;
}

Reply refuseWithError(const Request&, std::string_view error) { return replyError(error); }

Reply answerOpen(const Request& r) {
  vpnManager& manager = r.manager;
  Result<protocol::VPNOpen> open = protocol::ParseVPNOpen(r.payload);
  if (!open) return replyError(open.error().message());
  if (!tokenMatches(open->token, r.token)) {
    if (manager.debug != nullptr) manager.debug->authFailures.fetch_add(1, std::memory_order_relaxed);
    return replyError("authentication failed");
  }
  Result<std::shared_ptr<vpnSession>> session =
      manager.addOrGet(open->sid, open->ipv4, open->ipv6, open->mtu, r.peer);
  if (!session) return proven(replyError(session.error().message()));
  // The builders clamp the announced limit to 1..65535. Only a client that asked gets the
  // long form: a base client's parser takes the 3 bytes alone. This is where bulk mode is
  // negotiated (version 2: the client may then ask for capabilities with CAPS); the batch
  // requests themselves are rows of their own in the kinds table.
  if (manager.bulk && r.reserved == protocol::kBulkMagic) {
    (*session)->allowBulk();
    return proven(
        reply(protocol::BuildVPNOpenedBulk(manager.maxChunk, protocol::kMaxFramePayload,
                                           protocol::kBulkVersionCaps)));
  }
  return proven(reply(protocol::BuildVPNOpened(manager.maxChunk)));
}

Reply answerPush(const Request& r) {
  Result<protocol::VPNPush> push = protocol::ParseVPNPush(r.payload);
  if (!push) return replyError(push.error().message());
  std::shared_ptr<vpnSession> session = r.manager.get(push->sid);
  if (!session) return replyError("unknown VPN session");
  Result<int64_t> accepted = session->push(push->seq, push->offset, push->total, push->fragment);
  if (!accepted) return proven(replyError(accepted.error().message()));
  return proven(reply(protocol::BuildVPNAck(push->seq, *accepted)));
}

namespace {

// The reply to a PULL whose pull has given its outcome.
Reply pullReply(const protocol::VPNPull& pull, Result<PullResult>& got, vpnManager& manager) {
  if (!got) return replyError(got.error().message());
  if (got->answered) {
    Reply r;
    r.answered = true;
    r.unsent = std::move(got->unsent);
    r.sendError = std::move(got->sendError);
    return r;
  }
  if (got->empty) return reply(protocol::BuildVPNEmpty());
  downLine(manager.debug, pull.sid, pull.seq, pull.offset, got->piece.size(), got->total);
  return reply(protocol::BuildVPNData(pull.seq, pull.offset, got->total, got->piece));
}

}  // namespace

std::optional<Reply> answerPullNow(const Request& r) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(r.payload);
  if (!pull) return replyError(pull.error().message());
  std::shared_ptr<vpnSession> session = r.manager.get(pull->sid);
  if (!session) return replyError("unknown VPN session");
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  std::optional<Result<PullResult>> got =
      session->pullNow(pull->ack, pull->seq, pull->offset, limit);
  if (!got) return std::nullopt;
  return proven(pullReply(*pull, *got, r.manager));
}

asio::awaitable<Reply> answerPull(const Request& r) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(r.payload);
  if (!pull) co_return replyError(pull.error().message());
  std::shared_ptr<vpnSession> session = r.manager.get(pull->sid);
  if (!session) co_return replyError("unknown VPN session");
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  Result<PullResult> got = co_await session->pull(pull->ack, pull->seq, pull->offset, limit,
                                                  r.manager.pollWait, r.direct);
  co_return proven(pullReply(*pull, got, r.manager));
}

Reply answerClose(const Request& r) {
  Result<protocol::VPNSessionID> sid = protocol::CheckVPNClose(r.payload);
  if (!sid) return replyError(sid.error().message());
  // CLOSED whether or not the session existed.
  if (r.manager.remove(*sid)) return proven(reply(protocol::BuildVPNClosed()));
  return reply(protocol::BuildVPNClosed());
}

bool tokenMatches(std::string_view given, std::string_view configured) {
  if (given.size() != configured.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ configured[i]);
    // Keeps the compiler from turning the loop into one that stops at the first difference.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace vx::server
