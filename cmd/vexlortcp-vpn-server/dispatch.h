// The command dispatch: answers one VPN request (OPEN, PUSH, PULL, CLOSE) with exactly one
// response frame. Every refusal becomes an error reply; only a failed write of the reply is
// returned, and it ends the connection.
//
// Runs in the connection's coroutine on the connection's io_context; keeps nothing between
// calls and takes no lock itself (the registry and the sessions guard their own state). A
// PULL may wait inside the session's pull for up to the manager's poll wait.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace vx::server {

class Conn;
class vpnManager;

// The payload holds at least one byte and its first byte is one of 0x30..0x33.
asio::awaitable<Error> processVPN(Conn& conn, uint32_t requestID,
                                  std::span<const uint8_t> payload, const std::string& token,
                                  vpnManager& manager);

// Compares the whole length whatever the contents, so the time taken does not show where
// the first difference lies.
bool tokenMatches(std::string_view given, std::string_view configured);

}  // namespace vx::server
