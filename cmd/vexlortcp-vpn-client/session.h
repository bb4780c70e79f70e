// vpnClient: the record that ties the client together: TUN descriptor, session identifier,
// OPEN settings, the two sizers, the control lane, the traffic counters, the stop signal,
// and, once OPEN has chosen them, the pumps with the lanes they own.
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
// fixed settings, the refusal log (a lock) and the ErrorQueue (a lock, wake-ups posted to
// the supervisor's executor). The pumps are made on the main thread before either pump
// starts; starting the download pump hands them to the download thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "cmd/vexlortcp-vpn-client/lane.h"
#include "cmd/vexlortcp-vpn-client/reach.h"
#include "cmd/vexlortcp-vpn-client/refusal.h"
#include "cmd/vexlortcp-vpn-client/sizer.h"
#include "cmd/vexlortcp-vpn-client/sync.h"
#include "cmd/vexlortcp-vpn-client/tun_file.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/lane_socket.h"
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
  // protocol. Off: the client's bytes are the base protocol's. What OPEN asks for follows
  // from it (offerFor, bulk_pumps.h); the record itself does not look at it.
  bool bulk = false;
  // With bulk: connections per direction to ask for (the lanes capability, bulk_caps.h);
  // 0 asks for none. And the socket options of those connections.
  int64_t lanes = 0;
  protocol::LaneSocketOptions laneSocket;
  // With bulk: ask a server of version 2 or later for segmentation offload across the
  // tunnel (docs/offload.md); what it grants, the pumps use.
  bool bulkOffload = false;
  // Set: every lane connection speaks TLS, the server checked as the context says.
  std::shared_ptr<tls::ClientContext> tls;
  int64_t fwmark = 0;  // the lanes' firewall mark (Linux); 0: none
  // More than one: the servers OPEN may try (server_list.h), in `order` from `serverStart`;
  // serverAddr and tls are then the first's. Empty or one: serverAddr and tls alone.
  std::vector<ServerChoice> servers;
  ServerOrder order = ServerOrder::kOrdered;
  int64_t serverStart = 0;
};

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

class vpnClient;

// What moves the packets of an open session: an upload pump and a download pump with the
// lanes they use. The base protocol's (pumps.h) or bulk mode's (bulk_pumps.h); OPEN's answer
// chooses one kind, once (PumpOffer), and the session owns it from then on.
class Pumps {
 public:
  virtual ~Pumps() = default;
  // Each runs until it has put exactly one error into `errors`. The session runs the upload
  // pump on its main executor and the download pump on its download executor.
  virtual asio::awaitable<void> uploadLoop(std::shared_ptr<ErrorQueue> errors) = 0;
  virtual asio::awaitable<void> downloadLoop(std::shared_ptr<ErrorQueue> errors) = 0;
  // Close a pump's lane for good, after its transaction in progress; each on the executor
  // of that pump.
  virtual asio::awaitable<void> closeUpload() = 0;
  virtual asio::awaitable<void> closeDownload() = 0;
};

// How OPEN asks for a kind of pumps, and what its answer grants.
class PumpOffer {
 public:
  struct Grant {
    int64_t chunkLimit = 0;  // OPENED's, exactly as received
    std::string note;        // what the session line says beyond the base protocol's
    std::unique_ptr<Pumps> pumps;
  };
  virtual ~PumpOffer() = default;
  // The reserved word of OPEN's request frame: 0 asks for the base protocol.
  virtual uint32_t openReserved() const = 0;
  // The answer to OPEN read (and whatever else the mode asks for before the pumps start,
  // on the control lane): an error reply's text, a malformed answer's error, or the grant.
  virtual asio::awaitable<Result<Grant>> accept(vpnClient& c, ByteView opened) const = 0;
};

class vpnClient {
 public:
  std::unique_ptr<TunFile> tun;        // read by the upload pump, on mainEx
  std::unique_ptr<TunFile> tunWriter;  // written by the download pump, on downloadEx
  const asio::any_io_executor mainEx;
  const asio::any_io_executor downloadEx;
  const VPNSessionID sid{};
  // Every lane's, the pumps' too. With a list of servers open() points it at the server
  // that answered OPEN, before the pumps exist; it does not change after that.
  LaneSettings laneSettings;
  adaptiveSizer upSizer;
  adaptiveSizer downSizer;
  txnLane control;
  std::atomic<uint64_t> upPackets{0};
  std::atomic<uint64_t> downPackets{0};
  std::atomic<uint64_t> upBytes{0};
  std::atomic<uint64_t> downBytes{0};
  // Packets the server refused (and the client dropped).
  std::atomic<uint64_t> refused{0};
  OneShotEvent stopped;

  // The options as newVPNClient has clamped them.
  vpnClient(const asio::any_io_executor& ex, const asio::any_io_executor& downloadEx,
            std::unique_ptr<TunFile> tun, VPNSessionID sid, const vpnClientOptions& o,
            uint64_t shuffleSeed = 0);
  vpnClient(const vpnClient&) = delete;
  vpnClient& operator=(const vpnClient&) = delete;

  // OPEN through the control lane as `offer` asks for it (over the list of servers, in its
  // order, when there is one); then every lane is bound to the server that answered, the
  // sizers come down to its chunk limit, the session takes the pumps that the answer
  // granted, and the session line is printed (after the server line, with a list). When
  // every attempt of a client without TLS to its one server was closed with no answer and
  // the server speaks TLS, the error says that it requires TLS.
  asio::awaitable<Error> open(const PumpOffer& offer);
  // How far open() got.
  OpenOutcome openOutcome() const { return openOutcome_; }
  // When the server last answered, as every lane of the session tells it.
  ServerReach& reach() const { return *laneSettings.reach; }
  // Once: the stop signal, one CLOSE (sent once more on a fresh connection when the first
  // failed in transport), the session file once CLOSE was answered, the lanes (control,
  // upload, download), the TUN descriptor. A caller arriving while that runs waits for it;
  // later callers return. Runs on the main executor.
  asio::awaitable<void> close();

  // The pumps open() was granted; null before.
  Pumps* pumps() const { return pumps_.get(); }
  // Gives the session its pumps (open() does; tests bring their own): close() closes their
  // lanes from now on.
  template <class P>
  P& usePumps(std::unique_ptr<P> p) {
    P& ref = *p;
    pumps_ = std::move(p);
    return ref;
  }
  // Starts the pumps on their executors: upload, then download. Both report to `errors`.
  void startPumps(const std::shared_ptr<ErrorQueue>& errors);

  // What both kinds of download pump do with a packet that is complete: one write to the TUN
  // descriptor, then the counters. The write's error, or "short write" when the write took
  // less than the whole packet. On downloadEx.
  asio::awaitable<Error> writeDownloaded(ByteView packet);
  // The packets of one reply, in order. Where the descriptor has the offload header,
  // consecutive segments of one TCP flow are joined first and written as one (counted as
  // the packets they were). With `records`, each is a record with its offload prefix
  // (offload_record.h): a super-packet goes to the descriptor whole, or as its segments to
  // one without the header; one whose header does not fit it is dropped. A record that
  // cannot be read is the error "bad VPN offload record".
  asio::awaitable<Error> writeDownloadedMany(std::span<const ByteView> packets,
                                             bool records = false);
  // `count` packets that the server refused with `text`: counted, and a line now and then.
  void noteRefused(uint64_t count, Refusal kind, std::string_view text);

 private:
  enum class CloseState { NotStarted, Running, Done };
  const std::string token_;
  const IPAddr ipv4_;
  const IPAddr ipv6_;
  const int64_t mtu_;
  const std::string sessionFile_;
  // The servers OPEN may try and the order it tries them in (one server: that one alone).
  const std::vector<ServerChoice> servers_;
  const std::vector<size_t> tryOrder_;
  RefusalLog refusals_;
  std::unique_ptr<Pumps> pumps_;
  CloseState closeState_ = CloseState::NotStarted;
  OpenOutcome openOutcome_ = OpenOutcome::NotSent;
  bool sessionFileWritten_ = false;
  OneShotEvent closeDone_;
  // writeDownloadedMany's joined packets, kept for their buffers (download executor only).
  struct Joined {
    offload::OffloadHeader h;
    std::vector<uint8_t> bytes;
  };
  std::vector<Joined> joined_;
};

// Never fails but for the random source. Clamps the sizer settings: min >= 32, max <= 65535,
// growAfter <= 0 -> 32, max >= min, min <= start <= max. Touches no network. The download
// side runs on downloadEx when one is given, else on ex as well.
Result<std::unique_ptr<vpnClient>> newVPNClient(
    const asio::any_io_executor& ex, std::unique_ptr<TunFile> tun, vpnClientOptions o,
    std::optional<asio::any_io_executor> downloadEx = std::nullopt);

}  // namespace vx::client
