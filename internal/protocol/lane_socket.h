// The socket options of a bulk lane, on both ends, in one place: how much of a lane's send
// queue may wait in the kernel unsent, and which congestion control the lane runs.
//
// A small unsent limit (TCP_NOTSENT_LOWAT) keeps what the tunnel has to send in the
// tunnel's own queue, where it is served per inner flow and its waiting time is watched,
// instead of behind a kernel send buffer that a single inner flow can fill; what TCP has in
// flight is not limited by it. A socket is writable again once its unsent bytes fall below
// the limit, so a sender that waits for writability hands the kernel no more than that.
//
// Best effort: an option the system does not have (TCP_NOTSENT_LOWAT before Linux 3.12,
// a congestion control module that is not loaded) is left as the system sets it.
#pragma once

#include <string>

namespace vx::protocol {

struct LaneSocketOptions {
  int unsentLowWater = 0;  // bytes; 0 or less: the system's
  std::string congestion;  // TCP_CONGESTION name; empty: the system's
};

// Sets the options on a connected TCP socket's descriptor. False when one of those asked
// for could not be set (the socket keeps the system's for that one).
bool TuneLaneSocket(int fd, const LaneSocketOptions& o);

// The congestion control the socket runs ("bbr", "cubic"); empty where it cannot be asked.
std::string SocketCongestion(int fd);
// Its unsent limit; 0 where it cannot be asked.
int SocketUnsentLowWater(int fd);

}  // namespace vx::protocol
