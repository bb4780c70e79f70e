// vpnClient: the record that ties the client together: TUN descriptor, session identifier,
// OPEN settings, the two sizers, the three lanes, the traffic counters and the stop signal.
//
// Concurrency: two threads. The download pump and its lane run on the download executor
// (a thread of their own in the program), so that writing a return packet to the TUN
// descriptor, which runs the receiving side's network stack inside the write, never holds
// up an upload; everything else (the upload pump and its lane, the control lane, the
// supervisor, the signal watcher and close()) runs on the main executor. Each lane and each
// TunFile is used only on its own executor's thread: the download pump writes through
// tunWriter, a TunFile over a duplicate of the TUN descriptor, and close() runs the download
// side's steps on its executor. Both executors may be the same one (tests do that). Shared
// across the threads are only the counters and the sizers' current sizes (atomics), the
// fixed settings, and the ErrorQueue (a lock, wake-ups posted to the supervisor's executor).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/bulk_lane.h"
#include "cmd/vexlortcp-vpn-client/lane.h"
#include "cmd/vexlortcp-vpn-client/refusal.h"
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

// What a client session is made from. newVPNClient clamps the sizer settings.
struct vpnClientOptions {
  std::string serverAddr;  // "host:port" or "[host]:port"
  std::string token;
  IPAddr ipv4;
  IPAddr ipv6;
  int64_t mtu = 1280;
  int64_t chunkStart = 65535;
  int64_t chunkMin = 32;
  int64_t chunkMax = 65535;
  int64_t chunkGrowAfter = 64;
  int64_t reconnectEvery = 32;  // transactions per lane connection; <= 0 keeps it
  Duration timeout = std::chrono::seconds(2);  // per transaction; <= 0 means 3 s
  bool adaptLog = false;                       // the sizers' change lines
  // When set: the session is noted there once it is open and the note removed once the
  // server has answered CLOSE (a launcher closes a session that a crash left behind).
  std::string sessionFile;
  // Ask the server for bulk mode (docs/protocol.md); a base server's answer keeps the base
  // protocol. Off: the client's bytes are the base protocol's.
  bool bulk = false;
  // Set: every lane connection speaks TLS, the server checked as the context says.
  std::shared_ptr<tls::ClientContext> tls;
};

class vpnClient {
 public:
  std::unique_ptr<TunFile> tun;        // read by the upload pump, on the main executor
  std::unique_ptr<TunFile> tunWriter;  // written by the download pump, on downloadEx
  asio::any_io_executor downloadEx;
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
  // Bulk mode: asked for, granted by the server's OPENED, the server's largest batch, and
  // the pipelined upload lane that replaces `upload` then.
  bool bulkRequested = false;
  bool bulk = false;
  uint32_t maxBatch = 0;
  pipeLane bulkUpload;
  pipeLane bulkDownload;  // on downloadEx, like `download`
  std::atomic<uint64_t> upPackets{0};
  std::atomic<uint64_t> downPackets{0};
  std::atomic<uint64_t> upBytes{0};
  std::atomic<uint64_t> downBytes{0};
  // Packets the server refused (and the client dropped); their lines, rate-limited.
  std::atomic<uint64_t> refused{0};
  RefusalLog refusals;
  std::string sessionFile;
  OneShotEvent stopped;

  // The options as newVPNClient has clamped them.
  vpnClient(const asio::any_io_executor& ex, const asio::any_io_executor& downloadEx,
            std::unique_ptr<TunFile> tun, VPNSessionID sid, const vpnClientOptions& o);
  vpnClient(const vpnClient&) = delete;
  vpnClient& operator=(const vpnClient&) = delete;

  // OPEN through the control lane, then the sizers come down to the server's chunk limit
  // and the session line is printed.
  asio::awaitable<Error> open();
  // Once: the stop signal, one CLOSE (sent once more on a fresh connection when the first
  // failed in transport), the session file once CLOSE was answered, the lanes (control,
  // upload, download), the TUN descriptor. A caller arriving while that runs waits for it;
  // later callers return. Runs on the main executor.
  asio::awaitable<void> close();

 private:
  enum class CloseState { NotStarted, Running, Done };
  CloseState closeState_ = CloseState::NotStarted;
  bool sessionFileWritten_ = false;
  OneShotEvent closeDone_;
};

// Never fails but for the random source. Clamps the sizer settings: min >= 32, max <= 65535,
// growAfter <= 0 -> 32, max >= min, min <= start <= max. Touches no network. The download
// side runs on downloadEx when one is given, else on ex as well.
Result<std::unique_ptr<vpnClient>> newVPNClient(
    const asio::any_io_executor& ex, std::unique_ptr<TunFile> tun, vpnClientOptions o,
    std::optional<asio::any_io_executor> downloadEx = std::nullopt);

// Where the pumps report the error that ended them: room for one error per pump, so
// putting never waits, also after the supervisor has stopped listening. put() may be called
// from any thread; the waiters are woken on the supervisor's executor, where they live.
class ErrorQueue : public std::enable_shared_from_this<ErrorQueue> {
 public:
  explicit ErrorQueue(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void put(Error e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(std::move(e));
    }
    asio::post(ex_, [self = shared_from_this()] { self->wakers_.wakeAll(); });
  }
  std::optional<Error> tryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (errors_.empty()) return std::nullopt;
    Error e = std::move(errors_.front());
    errors_.pop_front();
    return e;
  }
  // Only on the supervisor's executor.
  Wakers& wakers() { return wakers_; }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<Error> errors_;
  Wakers wakers_;
};

}  // namespace vx::client
