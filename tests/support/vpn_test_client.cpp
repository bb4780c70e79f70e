#include "tests/support/vpn_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vx::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Numbers travel with the high byte first: 0x1234 becomes 12 34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
template <class Range>
void append(Bytes& b, const Range& r) {
  b.insert(b.end(), std::begin(r), std::end(r));
}

int remainingMs(Clock::time_point until) {
  // The cast drops fractions, so less than a millisecond left counts as 0 and poll returns at
  // once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the events on fd until the time; false on time-out.
bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(until));
    // poll also reports errors and hang-ups this way; the socket call that follows finds out which
    // it was.
    if (n > 0) return true;
    if (n == 0) return false;
    // After an interruption the time left is computed anew, so signals do not extend the deadline.
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string Response::errorText() const {
  if (!isError()) return {};
  // Leaves out the first payload byte, so isError() may be true only for a payload that is not
  // empty.
  return std::string(payload.begin() + 1, payload.end());
}

std::unique_ptr<VpnTestClient> VpnTestClient::connect(const std::string& host, uint16_t port,
                                                      std::chrono::milliseconds timeout,
                                                      const ClientOptions& options) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  } else if (::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    return nullptr;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<VpnTestClient> c(new VpnTestClient(fd, options.sendTimeout));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.receiveBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                   sizeof options.receiveBuffer) != 0) {
    return nullptr;
  }
  if (options.maxSegment > 0 &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &options.maxSegment,
                   sizeof options.maxSegment) != 0) {
    return nullptr;
  }
  if (!options.source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (ss.ss_family != AF_INET || ::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return nullptr;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return nullptr;
    if (!waitFor(fd, POLLOUT, Clock::now() + timeout)) return nullptr;
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return nullptr;
  }
  return c;
}

VpnTestClient::~VpnTestClient() { close(); }

uint16_t VpnTestClient::localPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool VpnTestClient::sendRaw(std::span<const uint8_t> bytes) {
  // One deadline covers the whole buffer, however many partial sends it takes.
  const auto until = Clock::now() + sendTimeout_;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd_, POLLOUT, until)) continue;
      lastEnd_ = ReadEnd::TimedOut;
    } else {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
      // SIGPIPE.
      lastEnd_ = n < 0 && (errno == EPIPE || errno == ECONNRESET) ? ReadEnd::Closed
                                                                  : ReadEnd::Failed;
    }
    return false;
  }
  return true;
}

bool VpnTestClient::sendRequest(uint32_t requestID, std::span<const uint8_t> payload,
                                uint32_t reserved) {
  // Two marker bytes, request ID, reserved word and payload length: a payload of 5 bytes makes a
  // frame of 19.
  Bytes frame{0x55, 0x50};
  put32(frame, requestID);
  put32(frame, reserved);
  put32(frame, static_cast<uint32_t>(payload.size()));
  // Only the payload is XORed; the header, with its length, goes out as it is.
  for (uint8_t b : payload) frame.push_back(b ^ kScramble);
  return sendRaw(frame);
}

bool VpnTestClient::readExact(uint8_t* p, size_t n, Clock::time_point until, bool frameStart) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd_, p + got, n - got, 0);
    if (k > 0) {
      got += static_cast<size_t>(k);
      continue;
    }
    if (k == 0 || errno == ECONNRESET) {
      // An end before the first header byte is a regular close. After 3 of the 10 header bytes, or
      // anywhere in the payload, the frame was cut off.
      lastEnd_ = frameStart && got == 0 ? ReadEnd::Closed : ReadEnd::Cut;
      return false;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      lastEnd_ = ReadEnd::Failed;
      return false;
    }
    if (errno == EINTR) continue;
    // Waiting comes only after recv found nothing, so data already buffered is delivered even when
    // the deadline has passed.
    if (!waitFor(fd_, POLLIN, until)) {
      lastEnd_ = ReadEnd::TimedOut;
      return false;
    }
  }
  return true;
}

std::optional<Response> VpnTestClient::readResponse(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  uint8_t h[10];
  if (!readExact(h, sizeof h, until, true)) return std::nullopt;
  if (h[0] != 0x4F || h[1] != 0x4B) {
    lastEnd_ = ReadEnd::BadFrame;
    return std::nullopt;
  }
  const uint32_t n = get32(h + 6);
  // Checked before the resize, so a corrupt length cannot request up to 4 GiB; exactly 2097152 is
  // still accepted.
  if (n > 2097152) {
    lastEnd_ = ReadEnd::BadFrame;
    return std::nullopt;
  }
  Response r;
  r.requestID = get32(h + 2);
  r.payload.resize(n);
  // Shares the deadline of the header read. An empty payload succeeds at once without touching the
  // socket.
  if (!readExact(r.payload.data(), n, until, false)) return std::nullopt;
  for (uint8_t& b : r.payload) b ^= kScramble;
  lastEnd_ = ReadEnd::Response;
  return r;
}

std::optional<Response> VpnTestClient::call(uint32_t requestID, std::span<const uint8_t> payload,
                                            std::chrono::milliseconds timeout) {
  if (!sendRequest(requestID, payload)) return std::nullopt;
  // Returns the next response on the connection whatever its request ID, so a caller with several
  // requests outstanding must compare the IDs.
  return readResponse(timeout);
}

bool VpnTestClient::closedByPeer(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    uint8_t b;
    const ssize_t k = ::recv(fd_, &b, 1, 0);
    if (k == 0) return true;
    // The byte is taken from the stream, so a later readResponse() would no longer start at a
    // frame boundary.
    if (k > 0) return false;
    if (errno == ECONNRESET || errno == EPIPE) return true;
    if (errno == EINTR) continue;
    // Other socket errors count as closed too; only waiting data or a time-out gives false.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    if (!waitFor(fd_, POLLIN, until)) return false;
  }
}

void VpnTestClient::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close() send a reset instead of an orderly FIN and drop
    // unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Makes a second close, including the one from the destructor, do nothing.
  fd_ = -1;
}

Bytes openMsg(const SessionID& sid, std::string_view token, const IPv4Bytes& v4,
              const IPv6Bytes& v6, uint16_t mtu) {
  Bytes b{0x30};
  append(b, sid);
  // The token is the one field of variable size, so its length goes in front to show where the
  // addresses begin.
  put16(b, static_cast<uint16_t>(token.size()));
  append(b, token);
  append(b, v4);
  append(b, v6);
  put16(b, mtu);
  return b;
}

Bytes pushMsg(const SessionID& sid, uint32_t seq, uint16_t offset, uint16_t total,
              std::span<const uint8_t> fragment) {
  Bytes b{0x31};
  append(b, sid);
  put32(b, seq);
  put16(b, offset);
  put16(b, total);
  // The fragment comes last without a length of its own; its size follows from the payload length
  // in the frame.
  append(b, fragment);
  return b;
}

Bytes pullMsg(const SessionID& sid, uint32_t ack, uint32_t seq, uint16_t offset, uint16_t limit) {
  Bytes b{0x32};
  append(b, sid);
  put32(b, ack);
  put32(b, seq);
  put16(b, offset);
  put16(b, limit);
  return b;
}

Bytes closeMsg(const SessionID& sid) {
  Bytes b{0x33};
  append(b, sid);
  return b;
}

SessionID newSessionID() {
  // Seeded once per process and advanced by each call without a lock, so calls from several
  // threads must not overlap.
  static std::mt19937_64 rng{std::random_device{}()};
  SessionID sid;
  for (uint8_t& b : sid) b = static_cast<uint8_t>(rng());
  return sid;
}

Bytes ipv4Packet(const IPv4Bytes& src, const IPv4Bytes& dst, size_t size) {
  if (size < 20) size = 20;
  Bytes p(size);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;  // time to live
  p[9] = 17;  // UDP
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // The body depends on position alone, starting with 20 * 7 + 3 = 143, so packets of equal size
  // have equal bodies.
  for (size_t i = 20; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

Bytes ipv6Packet(const IPv6Bytes& src, const IPv6Bytes& dst, size_t size) {
  if (size < 40) size = 40;
  Bytes p(size);
  p[0] = 0x60;
  const size_t payload = size - 40;
  // The length leaves out the 40-byte header: size 1280 gives 1240, stored as 04 D8.
  p[4] = uint8_t(payload >> 8);
  p[5] = uint8_t(payload);
  p[6] = 17;  // UDP
  p[7] = 64;  // hop limit
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  for (size_t i = 40; i < size; ++i) p[i] = static_cast<uint8_t>(i * 11 + 5);
  return p;
}

std::optional<uint16_t> openedLimit(const Response& r) {
  // A tag and a 16-bit number: 40 05 00 yields 1280. Any other size or tag is rejected.
  if (r.payload.size() != 3 || r.payload[0] != 0x40) return std::nullopt;
  return get16(&r.payload[1]);
}

std::optional<AckReply> ackOf(const Response& r) {
  if (r.payload.size() != 7 || r.payload[0] != 0x41) return std::nullopt;
  return AckReply{get32(&r.payload[1]), get16(&r.payload[5])};
}

std::optional<DataReply> dataOf(const Response& r) {
  // Nine bytes of tag and numbers precede the data, so the minimum of 10 demands at least one data
  // byte.
  if (r.payload.size() < 10 || r.payload[0] != 0x42) return std::nullopt;
  return DataReply{get32(&r.payload[1]), get16(&r.payload[5]), get16(&r.payload[7]),
                   Bytes(r.payload.begin() + 9, r.payload.end())};
}

bool isEmptyReply(const Response& r) { return r.payload.size() == 1 && r.payload[0] == 0x43; }
bool isClosedReply(const Response& r) { return r.payload.size() == 1 && r.payload[0] == 0x44; }

bool ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is left at 0, so a port in use cannot make the probe fail; only the address matters.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vx::testing
