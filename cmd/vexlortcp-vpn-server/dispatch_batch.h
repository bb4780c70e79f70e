// The handlers of the bulk extension's requests (docs/protocol.md), beside the base ones of
// dispatch.h: PUSH BATCH and PULL BATCH. Their rows in the kinds table make them known only
// to a server with bulk mode on; to a session that never asked for bulk mode they answer
// what a base server answers an unknown command, the non-VPN error reply.
//
// Like the base handlers: no state, no lock, no connection. A PULL BATCH may wait inside
// the session's pullBatch for up to the manager's poll wait.
#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/vexlortcp-vpn-server/dispatch.h"
#include "cmd/vexlortcp-vpn-server/session.h"

namespace vx::server {

// The session that a well-formed extension request names, when it took bulk mode, or the
// reply that refuses the request: "unknown VPN session" for a session the server does not
// hold (a bulk client after a server restart), the non-VPN error reply for one that never
// asked for bulk mode. Every extension request kind finds its session this way.
struct BatchTarget {
  std::shared_ptr<vpnSession> session;
  std::optional<Reply> refusal;
};
BatchTarget bulkTarget(const Request& r, const protocol::VPNSessionID& sid);

// What the batch kinds answer a payload that their parser refuses: the parser's text to a
// session that asked for bulk mode (named by the payload's bytes 1 to 16), the non-VPN error
// reply to anyone else (a session that never asked, or none at all).
Reply refuseBatch(const Request& r, std::string_view error);

Reply answerPushBatch(const Request& r);
asio::awaitable<Reply> answerPullBatch(const Request& r);

}  // namespace vx::server
