// Telling a server that requires TLS from one that merely closed a connection: asked once,
// when every attempt of a client without TLS to OPEN was closed by the server with no answer.
#pragma once

#include <cstdint>
#include <string>

#include <asio.hpp>

#include "internal/common/duration.h"
#include "internal/common/error.h"

namespace vx::client {

// A request's connection that the server ended before any answer came: the end of the
// stream, or a reset (a server that closes with our request unread resets the connection).
bool closedWithoutAnswer(const Error& e);

// Whether the server at "host:port" completes a TLS handshake within `timeout`. Its
// certificate is not looked at: the question is only whether it speaks TLS. Nothing goes out
// but the handshake and its close_notify; the server sees a TLS client that said nothing.
// It carries the lanes' firewall mark: with policy routing an unmarked connection to the
// server would go into the tunnel itself, and find nobody.
asio::awaitable<bool> serverSpeaksTLS(const asio::any_io_executor& ex, const std::string& serverAddr,
                                      Duration timeout, int64_t fwmark);

}  // namespace vx::client
