#include "tests/support/tun_socket_pair.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx::testing {

TunSocketPair::TunSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
    client = fds[0];
    peer = fds[1];
  }
}

TunSocketPair::~TunSocketPair() {
  if (ownsClient_) closeClientEnd();
  closePeerEnd();
}

int TunSocketPair::handOver() {
  ownsClient_ = false;
  return client;
}

void TunSocketPair::closeClientEnd() {
  if (ownsClient_ && client >= 0) ::close(client);
  client = -1;
}

void TunSocketPair::closePeerEnd() {
  if (peer >= 0) ::close(peer);
  peer = -1;
}

bool TunSocketPair::send(const std::vector<uint8_t>& packet) const {
  return ::send(peer, packet.data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

std::optional<std::vector<uint8_t>> TunSocketPair::receive(std::chrono::milliseconds limit,
                                                           bool* eof) const {
  pollfd p{peer, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(70000);
  const ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) {
    if (eof != nullptr) *eof = (n == 0);
    return std::nullopt;
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace vx::testing
