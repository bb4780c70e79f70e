// See dispatch.h: no state, no lock, no connection.
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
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

namespace {

// A failed authentication: counted, and told to the operator once in a while per source.
void authFailed(const Request& r) {
  debugStats* debug = r.manager.debug;
  if (debug == nullptr) return;
  debug->authFailures.fetch_add(1, std::memory_order_relaxed);
  if (!infoOn(debug)) return;
  infoLimited(debug, sourceKey("auth", r.peer != nullptr ? *r.peer : IPAddr()),
              "authentication failed: peer=%s presented a secret that is not in use",
              r.peerName != nullptr ? r.peerName->c_str() : "unknown");
}

}  // namespace

Reply answerOpen(const Request& r) {
  vpnManager& manager = r.manager;
  Result<protocol::VPNOpen> open = protocol::ParseVPNOpen(r.payload);
  if (!open) return replyError(open.error().message());
  std::shared_ptr<ClientRecord> client = r.credentials.match(open->token);
  if (!client) {
    authFailed(r);
    return replyError("authentication failed");
  }
  // A session left over from a credential that has been taken away ends here, so that the
  // client's new secret opens a fresh one under the same identifier.
  if (std::shared_ptr<vpnSession> old = manager.get(open->sid); old && old->revoked()) {
    manager.remove(open->sid, SessionEnd::credentialRemoved);
  }
  const bool bulk = manager.bulk && r.reserved == protocol::kBulkMagic;
  const SessionOrigin origin{client, r.peerName != nullptr ? *r.peerName : std::string(), r.tls,
                             bulk};
  Result<std::shared_ptr<vpnSession>> session =
      manager.addOrGet(open->sid, open->ipv4, open->ipv6, open->mtu, r.peer, origin);
  if (!session) return proven(replyError(session.error().message()));
  if (r.link != nullptr) r.link->named(*session);
  // The builders clamp the announced limit to 1..65535. Only a client that asked gets the
  // long form: a base client's parser takes the 3 bytes alone. This is where bulk mode is
  // negotiated (version 2: the client may then ask for capabilities with CAPS); the batch
  // requests themselves are rows of their own in the kinds table.
  if (bulk) {
    (*session)->allowBulk();
    return proven(
        reply(protocol::BuildVPNOpenedBulk(manager.maxChunk, protocol::kMaxFramePayload,
                                           protocol::kBulkVersionCaps)));
  }
  return proven(reply(protocol::BuildVPNOpened(manager.maxChunk)));
}

NamedSession namedSession(const Request& r, const protocol::VPNSessionID& sid) {
  std::shared_ptr<vpnSession> session = r.manager.get(sid);
  if (!session) return {nullptr, replyError("unknown VPN session")};
  if (session->revoked()) {
    r.manager.remove(sid, SessionEnd::credentialRemoved);
    return {nullptr, replyError("authentication failed")};
  }
  // The connection works for the session from now on (at most so many do).
  if (r.link != nullptr) r.link->named(session);
  return {std::move(session), std::nullopt};
}

Reply answerPush(const Request& r) {
  Result<protocol::VPNPush> push = protocol::ParseVPNPush(r.payload);
  if (!push) return replyError(push.error().message());
  NamedSession named = namedSession(r, push->sid);
  if (named.refusal) return std::move(*named.refusal);
  vpnSession* session = named.session.get();
  Result<int64_t> accepted = session->push(push->seq, push->offset, push->total, push->fragment);
  if (!accepted) return proven(replyError(accepted.error().message()));
  return proven(reply(protocol::BuildVPNAck(push->seq, *accepted)));
}

namespace {

// The reply to a PULL whose pull has given its outcome.
Reply pullReply(const protocol::VPNPull& pull, Result<PullResult>& got, vpnManager& manager) {
  if (!got) return replyError(got.error().message());
  if (got->answeredDirectly) return Reply{};  // sent on the connection, which knows it
  if (got->empty) return reply(protocol::BuildVPNEmpty());
  downLine(manager.debug, pull.sid, pull.seq, pull.offset, got->piece.size(), got->total);
  return reply(protocol::BuildVPNData(pull.seq, pull.offset, got->total, got->piece));
}

}  // namespace

std::optional<Reply> answerPullNow(const Request& r) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(r.payload);
  if (!pull) return replyError(pull.error().message());
  NamedSession named = namedSession(r, pull->sid);
  if (named.refusal) return std::move(*named.refusal);
  vpnSession* session = named.session.get();
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  std::optional<Result<PullResult>> got =
      session->pullNow(pull->ack, pull->seq, pull->offset, limit);
  if (!got) return std::nullopt;
  return proven(pullReply(*pull, *got, r.manager));
}

asio::awaitable<Reply> answerPull(const Request& r) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(r.payload);
  if (!pull) co_return replyError(pull.error().message());
  NamedSession named = namedSession(r, pull->sid);
  if (named.refusal) co_return std::move(*named.refusal);
  std::shared_ptr<vpnSession> session = std::move(named.session);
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

}  // namespace vx::server
