// See dispatch.h: no state, no lock, no connection.
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/messages.h"

namespace vx::server {

namespace {

using protocol::ByteView;

Reply reply(protocol::Bytes payload) {
  Reply r;
  r.payload = std::move(payload);
  return r;
}

// The reply builder cuts the text to its first 4096 bytes.
Reply replyError(std::string_view text) { return reply(protocol::BuildVPNError(text)); }

// Marks a reply as one that only a real client gets: it knew the token or a live session.
Reply proven(Reply r) {
  r.proven = true;
  return r;
}

Reply handleOpen(ByteView payload, const std::string& token, vpnManager& manager,
                 uint32_t reserved, const IPAddr* peer) {
  Result<protocol::VPNOpen> open = protocol::ParseVPNOpen(payload);
  if (!open) return replyError(open.error().message());
  if (!tokenMatches(open->token, token)) {
    if (manager.debug != nullptr) manager.debug->authFailures.fetch_add(1, std::memory_order_relaxed);
    return replyError("authentication failed");
  }
  Result<std::shared_ptr<vpnSession>> session =
      manager.addOrGet(open->sid, open->ipv4, open->ipv6, open->mtu, peer);
  if (!session) return proven(replyError(session.error().message()));
  // The builders clamp the announced limit to 1..65535. Only a client that asked gets the
  // long form: a base client's parser takes the 3 bytes alone.
  if (manager.bulk && reserved == protocol::kBulkMagic) {
    (*session)->allowBulk();
    return proven(
        reply(protocol::BuildVPNOpenedBulk(manager.maxChunk, protocol::kMaxFramePayload)));
  }
  return proven(reply(protocol::BuildVPNOpened(manager.maxChunk)));
}

Reply handlePush(ByteView payload, vpnManager& manager) {
  Result<protocol::VPNPush> push = protocol::ParseVPNPush(payload);
  if (!push) return replyError(push.error().message());
  std::shared_ptr<vpnSession> session = manager.get(push->sid);
  if (!session) return replyError("unknown VPN session");
  Result<int64_t> accepted = session->push(push->seq, push->offset, push->total, push->fragment);
  if (!accepted) return proven(replyError(accepted.error().message()));
  return proven(reply(protocol::BuildVPNAck(push->seq, *accepted)));
}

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

// A PULL whose packet is queued already (or that fails at once) is answered here; nullopt
// when it would wait, and then handlePull serves it.
std::optional<Reply> handlePullNow(ByteView payload, vpnManager& manager) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(payload);
  if (!pull) return replyError(pull.error().message());
  std::shared_ptr<vpnSession> session = manager.get(pull->sid);
  if (!session) return replyError("unknown VPN session");
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  std::optional<Result<PullResult>> got =
      session->pullNow(pull->ack, pull->seq, pull->offset, limit);
  if (!got) return std::nullopt;
  return proven(pullReply(*pull, *got, manager));
}

asio::awaitable<Reply> handlePull(ByteView payload, vpnManager& manager,
                                  const PullAnswer* direct) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(payload);
  if (!pull) co_return replyError(pull.error().message());
  std::shared_ptr<vpnSession> session = manager.get(pull->sid);
  if (!session) co_return replyError("unknown VPN session");
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  Result<PullResult> got = co_await session->pull(pull->ack, pull->seq, pull->offset, limit,
                                                  manager.pollWait, direct);
  co_return proven(pullReply(*pull, got, manager));
}

// Who may send a batch request: a session that asked for bulk mode gets the batch
// operations and the parsers' messages; a well-formed request for a session the server does
// not hold (a bulk client after a server restart) gets "unknown VPN session"; everything
// else (a session that never asked, a malformed payload of no bulk session) gets what a
// base server answers, the non-VPN error reply.
struct BatchTarget {
  std::shared_ptr<vpnSession> session;
  std::optional<Reply> refusal;
};
template <class Parsed>
BatchTarget batchTarget(ByteView payload, const Result<Parsed>& parsed, vpnManager& manager) {
  std::shared_ptr<vpnSession> session;
  if (payload.size() >= 1 + sizeof(protocol::VPNSessionID)) {
    protocol::VPNSessionID sid;
    std::copy_n(payload.begin() + 1, sid.size(), sid.begin());
    session = manager.get(sid);
  }
  if (session && !session->bulkAllowed()) return {nullptr, reply(protocol::BuildNonVPNError())};
  if (!parsed) {
    if (!session) return {nullptr, reply(protocol::BuildNonVPNError())};
    return {nullptr, replyError(parsed.error().message())};
  }
  if (!session) return {nullptr, replyError("unknown VPN session")};
  return {std::move(session), std::nullopt};
}

Reply handlePushBatch(ByteView payload, vpnManager& manager) {
  Result<protocol::VPNPushBatch> batch = protocol::ParseVPNPushBatch(payload);
  BatchTarget t = batchTarget(payload, batch, manager);
  if (t.refusal) return std::move(*t.refusal);
  const std::shared_ptr<vpnSession>& session = t.session;
  Result<vpnSession::BatchPushResult> r = session->pushBatch(batch->first, batch->packets);
  if (!r) return proven(replyError(r.error().message()));
  return proven(reply(protocol::BuildVPNBatchAck(r->next, r->refused, r->firstRefusal)));
}

asio::awaitable<Reply> handlePullBatch(ByteView payload, vpnManager& manager,
                                       BatchCursor* cursor) {
  Result<protocol::VPNPullBatch> pull = protocol::ParseVPNPullBatch(payload);
  BatchTarget t = batchTarget(payload, pull, manager);
  if (t.refusal) co_return std::move(*t.refusal);
  const std::shared_ptr<vpnSession>& session = t.session;
  // A request that asks for packets an earlier reply on this connection handed out already
  // was sent before that reply arrived: it goes on from there.
  uint32_t from = pull->from;
  if (cursor != nullptr && cursor->have && protocol::seqBefore(from, cursor->next)) {
    from = cursor->next;
  }
  Result<vpnSession::BatchPullResult> got =
      co_await session->pullBatch(pull->ack, from, pull->budget, manager.pollWait);
  if (!got) co_return proven(replyError(got.error().message()));
  if (got->payload.empty()) co_return proven(reply(protocol::BuildVPNEmpty()));
  if (cursor != nullptr) *cursor = BatchCursor{true, got->end};
  co_return proven(reply(std::move(got->payload)));
}

Reply handleClose(ByteView payload, vpnManager& manager) {
  Result<protocol::VPNSessionID> sid = protocol::CheckVPNClose(payload);
  if (!sid) return replyError(sid.error().message());
  // CLOSED whether or not the session existed.
  if (manager.remove(*sid)) return proven(reply(protocol::BuildVPNClosed()));
  return reply(protocol::BuildVPNClosed());
}

}  // namespace

size_t requestPayloadLimit(uint8_t first, bool bulk) {
  switch (first) {
    case protocol::kCmdOpen:
      return 41 + 65535;
    case protocol::kCmdPush:
      return 25 + 65535;
    case protocol::kCmdPull:
      return 29;
    case protocol::kCmdClose:
      return 17;
    case protocol::kCmdPullBatch:
      return bulk ? protocol::kPullBatchSize : 0;
    case protocol::kCmdPushBatch:
      // The largest batch the long OPENED grants.
      return bulk ? protocol::kMaxFramePayload : 0;
    default:
      return 0;
  }
}

protocol::Bytes oversizedReply(std::span<const uint8_t> prefix, vpnManager& manager) {
  const uint8_t first = prefix.empty() ? 0 : prefix[0];
  // Each parser checks the length before anything else that could fail, so a message one
  // byte over its kind's bound gets the same error whatever it holds: made once from such a
  // message of zeros.
  static const std::array<protocol::Bytes, 4> replies = [] {
    std::array<protocol::Bytes, 4> r;
    for (uint8_t k = 0; k < 4; ++k) {
      const uint8_t cmd = protocol::kCmdOpen + k;
      std::vector<uint8_t> m(requestPayloadLimit(cmd) + 1, 0);
      m[0] = cmd;
      Error e;
      switch (cmd) {
        case protocol::kCmdOpen: e = protocol::ParseVPNOpen(m).error(); break;
        case protocol::kCmdPush: e = protocol::ParseVPNPush(m).error(); break;
        case protocol::kCmdPull: e = protocol::ParseVPNPull(m).error(); break;
        default: e = protocol::CheckVPNClose(m).error(); break;
      }
      r[k] = protocol::BuildVPNError(e.message());
    }
    return r;
  }();
  if (first == protocol::kCmdPullBatch && manager.bulk) {
    // What handlePullBatch answers a PULL BATCH of the wrong length: it depends on the
    // session the prefix names.
    static const Error tooLong = [] {
      std::vector<uint8_t> m(protocol::kPullBatchSize + 1, 0);
      m[0] = protocol::kCmdPullBatch;
      return protocol::ParseVPNPullBatch(m).error();
    }();
    const Result<protocol::VPNPullBatch> parsed = tooLong;
    return std::move(batchTarget(prefix, parsed, manager).refusal->payload);
  }
  if (first < protocol::kCmdOpen || first > protocol::kCmdClose) return protocol::BuildNonVPNError();
  return replies[first - protocol::kCmdOpen];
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

bool isVPNCommand(std::span<const uint8_t> payload, bool bulk) {
  if (payload.empty()) return false;
  const uint8_t c = payload[0];
  if (c >= protocol::kCmdOpen && c <= protocol::kCmdClose) return true;
  return bulk && (c == protocol::kCmdPushBatch || c == protocol::kCmdPullBatch);
}

std::optional<Reply> processVPNNow(std::span<const uint8_t> payload, const std::string& token,
                                   vpnManager& manager, uint32_t reserved,
                                   const IPAddr* peer) {
  switch (payload.empty() ? 0 : payload[0]) {
    case protocol::kCmdOpen:
      return handleOpen(payload, token, manager, reserved, peer);
    case protocol::kCmdPush:
      return handlePush(payload, manager);
    case protocol::kCmdClose:
      return handleClose(payload, manager);
    case protocol::kCmdPushBatch:
      if (manager.bulk) return handlePushBatch(payload, manager);
      break;
    case protocol::kCmdPull:
      return handlePullNow(payload, manager);
    case protocol::kCmdPullBatch:
      if (manager.bulk) return std::nullopt;
      break;
    default:
      break;
  }
  // Not reachable from the connection service, which answers other payloads itself.
  return reply(protocol::BuildNonVPNError());
}

asio::awaitable<Reply> processVPN(std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager, const PullAnswer* direct,
                                  uint32_t reserved, BatchCursor* cursor, const IPAddr* peer) {
  const uint8_t c = payload.empty() ? 0 : payload[0];
  if (c == protocol::kCmdPull) co_return co_await handlePull(payload, manager, direct);
  if (c == protocol::kCmdPullBatch && manager.bulk) {
    co_return co_await handlePullBatch(payload, manager, cursor);
  }
  co_return *processVPNNow(payload, token, manager, reserved, peer);
}

}  // namespace vx::server
