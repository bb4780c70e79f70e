// A small VPN test client: one TCP connection to a server on loopback, request frames with
// chosen request IDs and payloads, response frames read back under a time limit, and the
// message layouts written out by hand (independently of the protocol library), so the
// tests check the server's bytes against the wire format itself. It needs nothing of the
// built programs, so the programs' own tests use it too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::testing {

using Bytes = std::vector<uint8_t>;
using SessionID = std::array<uint8_t, 16>;
using IPv4Bytes = std::array<uint8_t, 4>;
using IPv6Bytes = std::array<uint8_t, 16>;

inline constexpr uint8_t kScramble = 0x5C;

// The default client addresses of the VPN address plan.
inline constexpr IPv4Bytes kClientV4{10, 123, 0, 2};
inline constexpr IPv6Bytes kClientV6{0xfd, 0x7a, 0x56, 0x65, 0x78, 0x6c, 0x6f, 0x72,
                                     0,    0,    0,    0,    0,    0,    0,    2};

struct Response {
  uint32_t requestID = 0;
  Bytes payload;

  uint8_t type() const { return payload.empty() ? 0 : payload[0]; }
  bool isError() const { return type() == 0x7F; }
  std::string errorText() const;  // the text after 0x7F
};

// What the last send or read ended in when it failed. Closed: the peer had closed the
// connection (end of stream or reset) before the frame's first byte; Cut: it did so part
// way through a frame; Failed: any other socket error.
enum class ReadEnd { Response, Closed, Cut, Failed, TimedOut, BadFrame };

// The defaults keep the system's own socket settings.
struct ClientOptions {
  // Set before connecting, so that they count for the whole connection (the window the
  // client offers, the segments the server sends); 0 leaves them alone. In bytes.
  int receiveBuffer = 0;  // SO_RCVBUF
  int maxSegment = 0;     // TCP_MAXSEG
  // How long one send may wait for room in the socket.
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(10);
  // An IPv4 loopback address other than 127.0.0.1 ("127.0.0.7") to connect from, as from
  // another host; empty: the system's choice.
  std::string source;
};

class VpnTestClient {
 public:
  // Connects to host (an IPv4 or IPv6 literal) and port; nullptr when that fails in time.
  static std::unique_ptr<VpnTestClient> connect(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds timeout =
                                                    std::chrono::seconds(5),
                                                const ClientOptions& options = {});
  ~VpnTestClient();
  VpnTestClient(const VpnTestClient&) = delete;
  VpnTestClient& operator=(const VpnTestClient&) = delete;

  int fd() const { return fd_; }
  uint16_t localPort() const;

  bool sendRaw(std::span<const uint8_t> bytes);
  // A request frame: "UP", request ID, reserved word, length, scrambled payload.
  bool sendRequest(uint32_t requestID, std::span<const uint8_t> payload, uint32_t reserved = 0);
  // One response frame, or nullopt (see lastEnd()).
  std::optional<Response> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ReadEnd lastEnd() const { return lastEnd_; }
  // Send, then read the response; nullopt on any failure.
  std::optional<Response> call(uint32_t requestID, std::span<const uint8_t> payload,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // True when the server closes the connection (end of stream or reset) within the time,
  // without sending anything before; false on data or time-out.
  bool closedByPeer(std::chrono::milliseconds timeout);
  // Closes the socket (with a reset when `reset` is set).
  void close(bool reset = false);

 private:
  VpnTestClient(int fd, std::chrono::milliseconds sendTimeout)
      : fd_(fd), sendTimeout_(sendTimeout) {}
  // frameStart: the first bytes of a frame, where the peer may end the stream cleanly.
  bool readExact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point until,
                 bool frameStart);

  int fd_ = -1;
  std::chrono::milliseconds sendTimeout_;
  ReadEnd lastEnd_ = ReadEnd::Response;
};

// Message builders, byte by byte as the wire format lays them out.
Bytes openMsg(const SessionID& sid, std::string_view token, const IPv4Bytes& v4 = kClientV4,
              const IPv6Bytes& v6 = kClientV6, uint16_t mtu = 1280);
Bytes pushMsg(const SessionID& sid, uint32_t seq, uint16_t offset, uint16_t total,
              std::span<const uint8_t> fragment);
Bytes pullMsg(const SessionID& sid, uint32_t ack, uint32_t seq, uint16_t offset, uint16_t limit);
Bytes closeMsg(const SessionID& sid);

// A session identifier that differs between calls and test processes.
SessionID newSessionID();

// A plausible IPv4 packet of `size` bytes (at least 20), total-length field = size, with a
// recognisable body, from src to dst.
Bytes ipv4Packet(const IPv4Bytes& src, const IPv4Bytes& dst, size_t size);
// A plausible IPv6 packet of `size` bytes (at least 40), payload length = size - 40.
Bytes ipv6Packet(const IPv6Bytes& src, const IPv6Bytes& dst, size_t size);

// Reply fields.
struct AckReply {
  uint32_t seq;
  uint16_t accepted;
};
struct DataReply {
  uint32_t seq;
  uint16_t offset;
  uint16_t total;
  Bytes piece;
};
std::optional<uint16_t> openedLimit(const Response& r);  // OPENED: its chunk limit
std::optional<AckReply> ackOf(const Response& r);
std::optional<DataReply> dataOf(const Response& r);
bool isEmptyReply(const Response& r);
bool isClosedReply(const Response& r);

// True when IPv6 loopback (::1) can be bound on this host.
bool ipv6LoopbackAvailable();

// The token the whole-program tests give the server, and the flag that gives it.
inline constexpr std::string_view kTestToken = "test-token-9f3a";
inline const std::string kTestTokenArg = "--token=" + std::string(kTestToken);

}  // namespace vx::testing
