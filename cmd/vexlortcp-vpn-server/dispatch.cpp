// See dispatch.h: no state, no lock, no connection.
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/session.h"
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
                 const IPAddr* peer) {
  Result<protocol::VPNOpen> open = protocol::ParseVPNOpen(payload);
  if (!open) return replyError(open.error().message());
  if (!tokenMatches(open->token, token)) {
    if (manager.debug != nullptr) manager.debug->authFailures.fetch_add(1, std::memory_order_relaxed);
    return replyError("authentication failed");
  }
  Result<std::shared_ptr<vpnSession>> session =
      manager.addOrGet(open->sid, open->ipv4, open->ipv6, open->mtu, peer);
  if (!session) return proven(replyError(session.error().message()));
  // BuildVPNOpened clamps the announced limit to 1..65535.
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

Reply handleClose(ByteView payload, vpnManager& manager) {
  Result<protocol::VPNSessionID> sid = protocol::CheckVPNClose(payload);
  if (!sid) return replyError(sid.error().message());
  // CLOSED whether or not the session existed.
  if (manager.remove(*sid)) return proven(reply(protocol::BuildVPNClosed()));
  return reply(protocol::BuildVPNClosed());
}

}  // namespace

size_t requestPayloadLimit(uint8_t first) {
  switch (first) {
    case protocol::kCmdOpen:
      return 41 + 65535;
    case protocol::kCmdPush:
      return 25 + 65535;
    case protocol::kCmdPull:
      return 29;
    case protocol::kCmdClose:
      return 17;
    default:
      return 0;
  }
}

protocol::Bytes oversizedReply(uint8_t first) {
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

std::optional<Reply> processVPNNow(std::span<const uint8_t> payload, const std::string& token,
                                   vpnManager& manager, const IPAddr* peer) {
  switch (payload.empty() ? 0 : payload[0]) {
    case protocol::kCmdOpen:
      return handleOpen(payload, token, manager, peer);
    case protocol::kCmdPush:
      return handlePush(payload, manager);
    case protocol::kCmdClose:
      return handleClose(payload, manager);
    case protocol::kCmdPull:
      return handlePullNow(payload, manager);
    default:
      // Not reachable from the connection service, which answers other payloads itself.
      return reply(protocol::BuildNonVPNError());
  }
}

asio::awaitable<Reply> processVPN(std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager, const PullAnswer* direct,
                                  const IPAddr* peer) {
  if (!payload.empty() && payload[0] == protocol::kCmdPull) {
    co_return co_await handlePull(payload, manager, direct);
  }
  co_return *processVPNNow(payload, token, manager, peer);
}

}  // namespace vx::server
