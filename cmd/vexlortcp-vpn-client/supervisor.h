// The session supervisor: opens the session, starts both pumps, prints the statistics line
// every period, and returns when the stop signal is set (no error) or a pump has reported
// the error that ended it. It neither stops nor awaits the pumps. From the start, OPEN
// included, it looks every second whether the server still answers (reach.h) and says so
// when it stops and when it starts again.
#pragma once

#include <chrono>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/session.h"
#include "internal/common/error.h"

namespace vx::client {

inline constexpr std::chrono::seconds kStatsPeriod{5};

// OPEN asks as `offer` says (offerFor() from the options); the pumps are those it granted.
asio::awaitable<Error> run(vpnClient& c, const PumpOffer& offer,
                           std::chrono::steady_clock::duration statsPeriod = kStatsPeriod);

// The STATS line (without its line feed) from the counters and sizes as they stand.
std::string statsLine(const vpnClient& c);

}  // namespace vx::client
