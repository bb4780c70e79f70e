/*
 * Turns one VPN request into one response frame. processVPN picks a handler by the first payload
 * byte; the handler parses the payload, goes to the manager or a session, and answers through the
 * connection. Parse errors and refusals travel back to the client as error replies, so the Error a
 * handler returns speaks only of the write. A PULL can take a second path: the session may have
 * had the response sent already, and then only the remainder is left to finish.
 */
#include "cmd/vexlortcp-vpn-server/dispatch.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cmd/vexlortcp-vpn-server/conn.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/session.h"
#include "internal/protocol/messages.h"

namespace vx::server {

namespace {

using protocol::Bytes;
using protocol::ByteView;

// The payload is taken by value so it lives in this coroutine's frame across the write.
asio::awaitable<Error> reply(Conn& conn, uint32_t requestID, Bytes payload) {
  co_return co_await conn.writeResponse(requestID, payload);
}

// The reply builder cuts the text to its first 4096 bytes.
asio::awaitable<Error> replyError(Conn& conn, uint32_t requestID, std::string_view text) {
  co_return co_await reply(conn, requestID, protocol::BuildVPNError(text));
}

// The checks run in a fixed order: parse, token, registry. A client with a wrong token therefore
// creates no session and sees none of the registry's address or MTU refusals.
asio::awaitable<Error> handleOpen(Conn& conn, uint32_t requestID, ByteView payload,
                                  const std::string& token, vpnManager& manager) {
  Result<protocol::VPNOpen> open = protocol::ParseVPNOpen(payload);
  if (!open) co_return co_await replyError(conn, requestID, open.error().message());
  if (!tokenMatches(open->token, token)) {
    co_return co_await replyError(conn, requestID, "authentication failed");
  }
  Result<std::shared_ptr<vpnSession>> session =
      manager.addOrGet(open->sid, open->ipv4, open->ipv6, open->mtu);
  if (!session) co_return co_await replyError(conn, requestID, session.error().message());
  // BuildVPNOpened clamps the announced limit to 1..65535.
  co_return co_await reply(conn, requestID, protocol::BuildVPNOpened(manager.maxChunk));
}

asio::awaitable<Error> handlePush(Conn& conn, uint32_t requestID, ByteView payload,
                                  vpnManager& manager) {
  Result<protocol::VPNPush> push = protocol::ParseVPNPush(payload);
  if (!push) co_return co_await replyError(conn, requestID, push.error().message());
  std::shared_ptr<vpnSession> session = manager.get(push->sid);
  if (!session) co_return co_await replyError(conn, requestID, "unknown VPN session");
  // On success the result is the number of bytes of this packet taken so far, which the ACK
  // repeats: a 150-byte packet sent in 64-byte fragments is acknowledged with 64, 128 and 150.
  Result<int64_t> accepted = session->push(push->seq, push->offset, push->total, push->fragment);
  if (!accepted) co_return co_await replyError(conn, requestID, accepted.error().message());
  co_return co_await reply(conn, requestID, protocol::BuildVPNAck(push->seq, *accepted));
}

asio::awaitable<Error> handlePull(Conn& conn, uint32_t requestID, ByteView payload,
                                  vpnManager& manager) {
  Result<protocol::VPNPull> pull = protocol::ParseVPNPull(payload);
  if (!pull) co_return co_await replyError(conn, requestID, pull.error().message());
  // The shared pointer keeps the session alive while the pull is suspended, even if a CLOSE on
  // another connection removes it from the registry meanwhile.
  std::shared_ptr<vpnSession> session = manager.get(pull->sid);
  if (!session) co_return co_await replyError(conn, requestID, "unknown VPN session");
  // The smaller limit wins: a client asking for 65535 bytes from a session with a chunk limit of
  // 64 gets pieces of at most 64.
  const int64_t limit = std::min(session->maxChunk, pull->limit);
  // Holds what another thread needs to send the response itself: the way to the socket, the
  // request ID and the time limit. It lives in this coroutine's frame, so the pointer stays valid
  // while the pull is awaited.
  const PullAnswer answer{conn.answerPath(), requestID, conn.deadline().expiresAt()};
  Result<PullResult> got = co_await session->pull(pull->ack, pull->seq, pull->offset, limit,
                                                  manager.pollWait, &answer);
  if (!got) co_return co_await replyError(conn, requestID, got.error().message());
  // The frame has already been started elsewhere. Calling reply here would send a second response
  // to the same request, so only the unsent bytes and any send error are handed on.
  if (got->answered) {
    co_return co_await conn.finishResponse(std::move(got->unsent), std::move(got->sendError));
  }
  if (got->empty) co_return co_await reply(conn, requestID, protocol::BuildVPNEmpty());
  downLine(manager.debug, pull->sid, pull->seq, pull->offset, got->piece.size(), got->total);
  co_return co_await reply(conn, requestID,
                           protocol::BuildVPNData(pull->seq, pull->offset, got->total, got->piece));
}

asio::awaitable<Error> handleClose(Conn& conn, uint32_t requestID, ByteView payload,
                                   vpnManager& manager) {
  Result<protocol::VPNSessionID> sid = protocol::CheckVPNClose(payload);
  if (!sid) co_return co_await replyError(conn, requestID, sid.error().message());
  manager.remove(*sid);  // CLOSED whether or not the session existed
  co_return co_await reply(conn, requestID, protocol::BuildVPNClosed());
}

}  // namespace

bool tokenMatches(std::string_view given, std::string_view configured) {
  // Equal lengths are required first, since the loop indexes both strings by the size of one.
  if (given.size() != configured.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    // OR keeps every differing bit, so diff stays zero only if all bytes agree: 'c' against 'd'
    // leaves 0x63 ^ 0x64 = 0x07, which later equal bytes cannot clear.
    diff |= static_cast<unsigned char>(given[i] ^ configured[i]);
    // Keeps the compiler from turning the loop into one that stops at the first difference.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

// The payload is a view and the other objects are references, so the caller must keep them all
// alive until the coroutine has finished, including the time a PULL waits.
asio::awaitable<Error> processVPN(Conn& conn, uint32_t requestID,
                                  std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager) {
  // An empty payload is mapped to 0, which is no command, so payload[0] is never read from an
  // empty view.
  switch (payload.empty() ? 0 : payload[0]) {
    case protocol::kCmdOpen:
      co_return co_await handleOpen(conn, requestID, payload, token, manager);
    case protocol::kCmdPush:
      co_return co_await handlePush(conn, requestID, payload, manager);
    case protocol::kCmdPull:
      co_return co_await handlePull(conn, requestID, payload, manager);
    case protocol::kCmdClose:
      co_return co_await handleClose(conn, requestID, payload, manager);
    default:
      // Not reachable from the connection service, which answers other payloads itself.
      co_return co_await reply(conn, requestID, protocol::BuildNonVPNError());
  }
}

}  // namespace vx::server
