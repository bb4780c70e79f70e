// The handler of the lanes capability's own request, PULL NEXT (docs/protocol.md, "Lanes"):
// the batched download of a session spread over several connections. A session that was
// not granted lanes gets the non-VPN error reply, as from a server without it. The
// batched upload of a lanes session is PUSH BATCH's (dispatch_batch.h), which the session
// takes out of order.
//
// Like the other handlers: no state, no lock, no connection. A PULL NEXT may wait inside
// the session's pullNext for up to the manager's poll wait.
#pragma once

#include <asio.hpp>
#include <string_view>

#include "cmd/vexlortcp-vpn-server/dispatch.h"

namespace vx::server {

// What PULL NEXT answers a payload its parser refuses: the parser's text to a session with
// lanes, the non-VPN error reply to anyone else.
Reply refuseLanes(const Request& r, std::string_view error);

asio::awaitable<Reply> answerPullNext(const Request& r);

}  // namespace vx::server
