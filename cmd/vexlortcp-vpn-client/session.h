// vpnClient: the record that ties the client together: TUN descriptor, session identifier,
// OPEN settings, the two sizers, the three lanes, the traffic counters and the stop signal.
//
// Concurrency: everything runs on the client's single io_context thread. The pumps, the
// supervisor, the signal watcher and the exit path are coroutines on it; lanes guard their
// transactions with their own AsyncMutex, and close() lets one caller do the work while any
// other waits for it to finish. The counters are atomics so that they stay correct if a
// reader ever runs elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/lane.h"
#include "cmd/vexlortcp-vpn-client/sizer.h"
#include "cmd/vexlortcp-vpn-client/sync.h"
#include "cmd/vexlortcp-vpn-client/tun_file.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/messages.h"

namespace vx::client {

using protocol::VPNSessionID;

// 16 bytes from the system's cryptographic random source; a short read is an error.
Result<VPNSessionID> randomSID();
// The same from a file of random bytes (the fallback where getrandom() is missing).
Result<VPNSessionID> randomSIDFromFile(const char* path);

class vpnClient {
 public:
  std::unique_ptr<TunFile> tun;
  VPNSessionID sid{};
  std::string serverAddr;
  std::string token;
  IPAddr ipv4;
  IPAddr ipv6;
  int64_t mtu = 0;
  Duration timeout{0};
  int64_t reconnectEvery = 0;
  adaptiveSizer upSizer;
  adaptiveSizer downSizer;
  txnLane control;
  txnLane upload;
  txnLane download;
  std::atomic<uint64_t> upPackets{0};
  std::atomic<uint64_t> downPackets{0};
  std::atomic<uint64_t> upBytes{0};
  std::atomic<uint64_t> downBytes{0};
  OneShotEvent stopped;

  vpnClient(const asio::any_io_executor& ex, std::unique_ptr<TunFile> tun, VPNSessionID sid,
            std::string serverAddr, std::string token, IPAddr ipv4, IPAddr ipv6, int64_t mtu,
            Duration timeout, int64_t reconnectEvery, adaptiveSizer up, adaptiveSizer down);
  vpnClient(const vpnClient&) = delete;
  vpnClient& operator=(const vpnClient&) = delete;

  // OPEN through the control lane, then the sizers come down to the server's chunk limit
  // and the session line is printed.
  asio::awaitable<Error> open();
  // Once: the stop signal, one CLOSE, the lanes (control, upload, download), the TUN
  // descriptor. A caller arriving while that runs waits for it; later callers return.
  asio::awaitable<void> close();

 private:
  enum class CloseState { NotStarted, Running, Done };
  CloseState closeState_ = CloseState::NotStarted;
  OneShotEvent closeDone_;
};

// Never fails but for the random source. Clamps the sizer settings: min >= 32, max <= 65535,
// growAfter <= 0 -> 32, max >= min, min <= start <= max. Touches no network.
Result<std::unique_ptr<vpnClient>> newVPNClient(
    const asio::any_io_executor& ex, std::unique_ptr<TunFile> tun, std::string serverAddr,
    std::string token, IPAddr ipv4, IPAddr ipv6, int64_t mtu, int64_t start, int64_t min,
    int64_t max, int64_t growAfter, int64_t reconnectEvery, Duration timeout, bool log);

// Where the pumps report the error that ended them: room for one error per pump, so
// putting never waits, also after the supervisor has stopped listening.
class ErrorQueue {
 public:
  void put(Error e) {
    errors_.push_back(std::move(e));
    wakers_.wakeAll();
  }
  std::optional<Error> tryTake() {
    if (errors_.empty()) return std::nullopt;
    Error e = std::move(errors_.front());
    errors_.pop_front();
    return e;
  }
  Wakers& wakers() { return wakers_; }

 private:
  std::deque<Error> errors_;
  Wakers wakers_;
};

}  // namespace vx::client
