// A VPN session: upload reassembly, the download queue and the long poll. It knows its
// upload sink, the diagnostics record and its limits; no registry, socket or frame. The
// base operations are in session.cpp, the batched ones of the bulk extension in
// session_batch.cpp; both kinds of PULL wait in the one wait loop (waitFor).
//
// Sequence numbers wrap after 0xFFFFFFFF, in both directions: every comparison of two of
// them is serial-number order (protocol::seqBefore), never plain numeric order.
//
// Concurrency:
// - `mu` guards waiters, packets, nextDown, closed and lastSeen; it is held only for short,
//   non-suspending steps and never while a pull waits.
// - `upMu` guards the upload fields and is held for the whole of push and pushBatch,
//   including the upload sink and its TUN write, so one session's packets reach the TUN
//   device in upload order.
// - Lock order: upMu before mu; upMu before the TUN writer's lock. Neither is held while
//   the registry lock is taken. The download budget's list of sessions is taken before a
//   session's mu (a withdrawal from the session holding most), never while one is held:
//   enqueue asks for a withdrawal only after releasing its own mu.
// - The session's connections (SessionConns) have a lock of their own, a leaf.
// - Connection coroutines call push, pull, pushBatch and pullBatch (each on the
//   single-threaded io_context of its connection); enqueue and close may come from any
//   thread: other connections, the TUN reader thread, the expiry sweep.
// - A waiting pull (base or batch) parks a timer, set to its fixed deadline, on its own
//   coroutine's executor (the connection's io_context) and registers it, with the number it
//   waits for, among the session's waiters (pull_wait.h) under mu. A queued packet wakes
//   the waiters of its number, a close all of them, each after mu is released. A woken pull
//   looks at the queue again; a stray cancel only costs one extra look.
// - A waiting base pull may also lend its connection (a DirectAnswer) to the thread that
//   queues its packet: enqueue then serves that pull's pass itself under mu and, outside
//   mu, hands the DATA response to the connection, so the packet does not first wait for
//   the pull's own thread to wake up. The pull's thread learns of it through a post, like a
//   wake-up; the connection finishes the send itself (conn.h).
#pragma once

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/lane_download.h"
#include "cmd/vexlortcp-vpn-server/pull_wait.h"
#include "cmd/vexlortcp-vpn-server/session_caps.h"
#include "cmd/vexlortcp-vpn-server/session_conns.h"
#include "cmd/vexlortcp-vpn-server/session_list.h"
#include "cmd/vexlortcp-vpn-server/upload_sink.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/lanes.h"
#include "internal/protocol/messages.h"

namespace vx::server {

struct debugStats;

// Where the connection's last BATCH DATA reply ended. Requests on one connection are
// answered in order, so a client may keep several batched downloads outstanding on it:
// each is served from after the reply before it (docs/protocol.md). Kept by the
// connection, handed to the session's batch operations.
struct BatchCursor {
  bool have = false;
  uint32_t next = 0;
  // A lanes session's pass of PULL NEXT requests in the again mode ends at the packet that
  // was the next to be handed out when the pass began: what other connections are given
  // meanwhile is theirs to deliver.
  uint32_t until = 0;
};

struct PullResult {
  std::vector<uint8_t> piece;  // a fresh copy
  int64_t total = 0;
  bool empty = false;  // the wait passed with nothing to deliver
  // The thread that queued the packet has handed the DATA response to the connection's
  // direct answer (PullAnswer), which sent it and keeps what became of the send; `piece` is
  // then empty and nothing is left to answer.
  bool answeredDirectly = false;
};

// The packet line of a DATA response, printed by whoever sends it.
void downLine(debugStats* debug, const protocol::VPNSessionID& sid, uint32_t seq, int64_t offset,
              size_t bytes, int64_t total);

class vpnSession;

// The bytes of return packets that all sessions together may hold queued: enqueue takes a
// packet's bytes before it keeps it, an acknowledgement or the end of the session gives
// them back. Each session has a fair share of it: up to `fixedShare` bytes, and beyond that
// only while it would still hold no more than what is left free, so one session alone
// fills at most about half and k of them leave a (k+1)th free for the others. When the
// budget is full, a session within its fixed share still gets room: the newest packets
// that nobody has been served yet are withdrawn from the session holding most beyond its
// share (they were never seen, so to the client they are packets dropped on their way).
//
// Concurrency: the count is a lock-free counter shared by every session; the list of
// sessions, for withdrawing, has a mutex of its own that is taken before a session's mu
// and never while one is held.
class DownloadBudget {
 public:
  // fixedShare <= 0: a 64th of the budget, at least two of the largest packets.
  explicit DownloadBudget(int64_t bytes, int64_t fixedShare = 0);
  // n more bytes for a session that holds `held`: false when the budget has no room or
  // the session would go over its share.
  bool take(size_t n, int64_t held = 0);
  void give(size_t n) { left_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed); }
  // Takes n whatever is left (it may go below zero, which refuses every take until enough
  // is given back): for bytes added to what is held already.
  void charge(size_t n) { left_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }
  int64_t left() const { return left_.load(std::memory_order_relaxed); }
  int64_t fixedShare() const { return fixed_; }

  // Every session with this budget is known to it from its creation to its end.
  void join(vpnSession* s);
  void leave(vpnSession* s);
  // Withdraws at least n bytes of unserved packets from the sessions beyond their fixed
  // share, the one holding most first, never from `asking`; the bytes freed.
  size_t reclaim(size_t n, const vpnSession* asking);

 private:
  std::atomic<int64_t> left_;
  const int64_t fixed_;
  std::mutex membersMu_;
  std::vector<vpnSession*> members_;  // under membersMu_
};

// What a session is made of: its identity and addresses, its limits, where its completed
// uploads go and the diagnostics record (may be null).
struct SessionOptions {
  protocol::VPNSessionID sid{};
  IPAddr ipv4;
  IPAddr ipv6;
  int64_t mtu = 1280;
  int64_t maxChunk = 65535;
  int64_t maxPackets = 2048;
  std::shared_ptr<UploadSink> sink;  // null: every upload refused, "VPN TUN is unavailable"
  debugStats* debug = nullptr;
  // Shared with every other session; none: only maxPackets bounds the queue.
  std::shared_ptr<DownloadBudget> budget;
  // What the client that opened the session is counted under (vpnManager::addressKey).
  IPAddr owner;
  // The connections that may work for the session at once, and the batch reply bytes its
  // peer may leave unread (session_conns.h); zero or less: no limit.
  int64_t maxConnections = 0;
  int64_t maxUnreadReplyBytes = 0;
  // Who opened it: the credential's client (null: none known, as in engine tests), the
  // connection's peer as host:port, whether it spoke TLS, and whether it asked for bulk mode.
  std::shared_ptr<ClientRecord> client;
  std::string peer;
  bool tls = false;
  bool bulk = false;
};

class vpnSession final : public ReturnQueue {
 public:
  static std::shared_ptr<vpnSession> newVPNSession(SessionOptions o);
  ~vpnSession();

  void touch();
  // Queue a return packet (a copy is kept). False when refused (empty/oversized, closed,
  // full, or the server-wide budget spent).
  bool enqueue(std::span<const uint8_t> packet) override;
  // A return packet with its checked offload header (the TUN reader's, an echo's): queued
  // as the plain packets it stands for, cut here. False when any of them was refused.
  bool enqueueOffload(const offload::OffloadHeader& h, std::span<const uint8_t> packet) override;
  // One PUSH fragment; the count of leading bytes now held, or an error.
  Result<int64_t> push(uint32_t seq, int64_t offset, int64_t total, std::span<const uint8_t> data);
  // One PULL: drops what `ack` acknowledges, then serves a piece of packet `seq`; may wait
  // up to `wait` on the calling coroutine's executor (a wait of zero or less looks once). The closed-connection error when the packet is not queued and the
  // session is closed. With `answer`, a packet queued during the wait may be answered
  // directly on the connection (PullResult::answeredDirectly).
  asio::awaitable<Result<PullResult>> pull(uint32_t ack, uint32_t seq, int64_t offset,
                                           int64_t limit, Duration wait,
                                           const PullAnswer* answer = nullptr);
  // The first look of pull, without a coroutine: its outcome when the packet is queued,
  // the pull is invalid or the session is closed; nullopt when pull would wait (or, with a
  // wait of zero, report that nothing came).
  std::optional<Result<PullResult>> pullNow(uint32_t ack, uint32_t seq, int64_t offset,
                                            int64_t limit);
  void close();

  // The bulk extension (docs/protocol.md), beside the base operations. A session takes the
  // batch requests once an OPEN of it asked for bulk mode; to every other session they are
  // what they are to a base server, unknown commands.
  void allowBulk() { bulk_.store(true, std::memory_order_relaxed); }
  bool bulkAllowed() const { return bulk_.load(std::memory_order_relaxed); }
  // The capabilities of a version 2 bulk session: the first CAPS settles them, and every
  // later one (a retry whose answer was lost) gets the same answer. Returns the settled
  // record. Before any CAPS, none: the session is a version 1 bulk session.
  SessionCaps settleCaps(const SessionCaps& proposed);
  SessionCaps caps() const;
  // Segmentation offload across the tunnel (the capability, granted by CAPS): every record
  // of the session's batches carries its offload prefix (offload_record.h), its queued
  // packets keep theirs, and a super-packet stays one record; without it a super-packet is
  // queued as its segments. Packets queued before get a plain prefix here, under mu, so
  // that no reply mixes the two. Idempotent.
  void allowOffloadRecords();
  bool offloadRecords() const { return offloadRecords_.load(std::memory_order_acquire); }
  // A batched upload: packets numbered first, first + 1, ... under upMu. Those before the
  // expected number are skipped, the expected one goes to the sink whatever it says (a
  // refusal drops it and uses its number), a gap is the error "upload sequence %d expected
  // %d" with nothing of the batch applied.
  struct BatchPushResult {
    uint32_t next = 0;
    int64_t refused = 0;
    std::string firstRefusal;
  };
  // With `headers` (one per packet), each packet goes to the intake with its offload header;
  // a packet with an error in `unreadable` (a record whose prefix could not be read) is
  // refused with it, as a malformed packet. Consecutive segments may reach the TUN device
  // joined (UploadBatch); a write that the batch held back and the device refused counts
  // as refused too.
  Result<BatchPushResult> pushBatch(uint32_t first, std::span<const protocol::ByteView> batch,
                                    std::span<const offload::OffloadHeader> headers = {},
                                    std::span<const Error> unreadable = {});
  // A batched download: drops what `ack` acknowledges (as pull does), then the
  // BATCH DATA reply with the queued packets from `from` on within `budget` bytes and
  // batchReplyPackets() packets (at least one whole packet, never past the frame limit),
  // waiting like pull when `from` is not queued. An empty payload is EMPTY; `end` is the
  // number after the last packet served.
  struct BatchPullResult {
    protocol::Bytes payload;
    uint32_t end = 0;
  };
  asio::awaitable<Result<BatchPullResult>> pullBatch(uint32_t ack, uint32_t from, uint32_t budget,
                                                     Duration wait);

  // Drops what `ack` acknowledges in a batched download for `from`, as pullBatch does, when
  // no reply is served.
  void acknowledge(uint32_t ack, uint32_t from);

  // The lanes capability (session_lanes.cpp): once a CAPS has granted it, the session's
  // traffic may come over several connections in each direction. Return packets wait
  // unnumbered and are numbered as PULL NEXT hands them out (lane_download.h); a batched
  // upload that comes ahead of the one before it is held until the gap is filled.
  bool lanesOn() const { return lanesOn_.load(std::memory_order_acquire); }
  // PUSH BATCH of a lanes session: as pushBatch, but a batch after a gap is held (its
  // packets copied) rather than refused, up to the granted reorder bytes ("upload reorder
  // buffer full" beyond them); every batch that a batch makes whole is applied with it, its
  // refusals counted in this reply.
  Result<BatchPushResult> pushLanes(uint32_t first, std::span<const protocol::ByteView> batch);
  // PULL NEXT: drops what `ack` acknowledges; in the fresh mode hands out waiting packets
  // (waiting like pull when none wait), in the again mode the packets in flight from
  // `again` on, from where the connection's last such reply ended (`cursor`), or EMPTY at
  // once when none are.
  asio::awaitable<Result<BatchPullResult>> pullNext(const protocol::VPNPullNext& m,
                                                    Duration wait, BatchCursor* cursor);
  // The lanes session's queue, for the statistics and tests: packets waiting and in
  // flight, bytes in flight and the window.
  struct LaneStats {
    size_t waiting = 0;
    size_t inFlight = 0;
    int64_t inFlightBytes = 0;
    int64_t window = 0;
  };
  LaneStats laneStats();

  // The most packets one batched download reply carries: a 160th of the queue, at least 8
  // (12 of the default 2048). Requests in a pipeline carry the acknowledgement of when they
  // were sent, so the server may still hold up to one reply per outstanding request that
  // the client has long written; with our client's 128 outstanding that stays within four
  // fifths of the queue, however small the packets, and the rest is left for packets on
  // their way in.
  int64_t batchReplyPackets() const { return std::max<int64_t>(8, maxPackets / 160); }

  // Tests only, on a session that has seen no traffic yet: the upload series expects `up`
  // first and the download series numbers its first packet `down` (the wrap after
  // 0xFFFFFFFF would otherwise take four billion packets to reach). No request reaches it.
  void startSequencesAtForTest(uint32_t up, uint32_t down);

  // The connections working for the session, and their unread reply bytes.
  SessionConns& connections() { return conns_; }

  // Bytes of the packets queued now (for the budget's shares).
  int64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
  // Withdraws the newest queued packets that no pull has been served a piece of, up to n
  // bytes or more, giving their numbers back: to the client they were never queued. The
  // bytes freed (given back to the budget).
  size_t withdrawUnserved(size_t n);

  // For the expiry sweep: reads lastSeen and closed under mu.
  void activity(Clock::time_point* lastSeen, bool* closed);

  // The session as the session list shows it.
  SessionSnapshot snapshot(Clock::time_point now = Clock::now());
  // Its client's credential has been removed: the session's next request ends it.
  bool revoked() const { return client && client->revoked(); }
  const std::string& clientName() const;

  const protocol::VPNSessionID sid;
  const IPAddr ipv4;
  const IPAddr ipv6;
  const int64_t mtu;
  const int64_t maxChunk;
  const int64_t maxPackets;
  const IPAddr owner;
  const std::shared_ptr<ClientRecord> client;  // may be null
  const std::string peer;
  const bool tls;
  const std::chrono::system_clock::time_point openedAt;
  const Clock::time_point openedSince;  // the same moment on the monotonic clock
  // What the session carried: uploads taken by the sink, return packets queued.
  TrafficCounters traffic;

 private:
  explicit vpnSession(SessionOptions o);
  void touchLocked();
  // Queues packets with their checked offload headers, one entry each, in one pass under
  // mu; the number queued (each refused one is dropped, as enqueue drops it).
  struct Record {
    offload::OffloadHeader header;
    std::span<const uint8_t> packet;
  };
  size_t enqueueRecords(std::span<const Record> records);
  // Drops from the queue what a pull for `want` acknowledges with `ack`: every number at or
  // before ack in serial order. The no-ack value acknowledges nothing, except in a pull for
  // 0 while 0xFFFFFFFF is queued: there it can only be that packet's number (a client asks
  // for 0 after 0xFFFFFFFF once it holds it, and a new session reaches 0xFFFFFFFF only
  // after the wrap). Gives the dropped bytes back to the budget.
  void dropAcknowledgedLocked(uint32_t ack, uint32_t want);
  // What follows the queueing of packet `number`: the waiters it serves or wakes.
  void queuedLocked(uint32_t number, size_t size, const offload::WireCount& wire,
                    std::shared_ptr<DirectWait>& claimed, PullWaiters::Woken& woken);
  // A pull has been served from packets before `end`.
  void servedLocked(uint32_t end);
  // Makes room for a packet of `size` bytes when the queue and the budget take it: the
  // buffer to fill, numbered *number; null otherwise, with *queueFull when the session's own
  // queue is, and *reclaim when the session is within its fixed share and the budget is full.
  std::vector<uint8_t>* queueLocked(size_t size, uint32_t* number, bool* reclaim,
                                    bool* queueFull);
  // One look at the download queue under mu: drop what the ack confirms, serve the piece
  // asked for, or report the closed session, setting `done`. True when there is nothing to
  // serve yet and the pull has to wait.
  bool pullPassLocked(uint32_t ack, uint32_t seq, int64_t offset, int64_t limit,
                      std::optional<Result<PullResult>>& done);
  // The same for pullBatch: the packets from `from` on within `budgetBytes`.
  bool pullBatchPassLocked(uint32_t ack, uint32_t from, uint32_t budgetBytes,
                           std::optional<Result<BatchPullResult>>& done);

  // A pull's look at the queue (one of the passes above), handed by reference to the wait
  // loop, which calls it under mu: true while there is nothing to hand out.
  class Look {
   public:
    template <class F>
    explicit Look(F& f) : obj_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
    bool operator()() const { return call_(obj_); }

   private:
    void* obj_;
    bool (*call_)(void*);
  };
  // How the wait ended: a look set its outcome; the deadline passed with nothing; or a
  // queueing thread answered the pull on its connection (DirectWait::outcome).
  enum class WaitEnd { Looked, Nothing, Answered };
  // The long poll of every kind of PULL: looks, and while there is nothing waits for packet
  // `number` until the deadline `wait` from now, registered among the waiters within their
  // cap (beyond it: unregistered until the deadline, then one more look). `direct` (may be
  // null) is a base pull that lent its connection; its executor and timer are filled here.
  // With `any`, it waits for whatever packet is queued next (a lanes session's PULL NEXT).
  asio::awaitable<WaitEnd> waitFor(uint32_t number, Duration wait, Look look,
                                   std::shared_ptr<DirectWait> direct, bool any = false);
  // The lanes capability's parts (session_lanes.cpp).
  void startLanes(const SessionCaps& caps);  // takes upMu and mu
  bool enqueueLanes(std::span<const uint8_t> packet);
  // Applies packets numbered first, first + 1, ... from the expected one on (those before
  // it skipped), into r, with their offload headers and read errors where given; a gap is
  // the error. Under upMu.
  Error applyBatchLocked(uint32_t first, std::span<const protocol::ByteView> batch,
                         BatchPushResult& r,
                         std::span<const offload::OffloadHeader> headers = {},
                         std::span<const Error> unreadable = {});
  // Hands the DATA response of the waiting pull that enqueue served to its connection
  // (outside mu), then ends the pull's wait.
  void answerClaimed(const std::shared_ptr<DirectWait>& claimed);
  // An upload taken by the sink, or a return packet queued: counted for the server, the
  // session and its client, a large segment as the packets it stands for. uncountUp takes
  // back uploads that a write held back by the batch met refused.
  void countUp(uint64_t bytes, uint64_t packets = 1);
  void uncountUp(uint64_t bytes, uint64_t packets);
  void countDown(uint64_t bytes, uint64_t packets = 1);
  // The operator's line for a return packet dropped at the queue's or the budget's limit.
  void droppedAtLimitLocked(bool queueFull);

  const std::shared_ptr<UploadSink> sink;
  debugStats* const debug;
  const std::shared_ptr<DownloadBudget> budget;
  std::atomic<bool> bulk_{false};
  SessionConns conns_;
  // Written once, under capsMu_, before capsSettled_ is set (release); read without the lock
  // once it is set (acquire).
  std::mutex capsMu_;
  std::atomic<bool> capsSettled_{false};
  SessionCaps caps_;
  // Set once, after lanes_ is made (release): enqueue then goes to enqueueLanes.
  std::atomic<bool> lanesOn_{false};
  // Under mu; made when the lanes capability is settled.
  std::unique_ptr<LaneDownload> lanes_;
  // Under upMu: uploads that came ahead of a gap, by their first number.
  struct HeldBatch {
    uint32_t first = 0;
    std::vector<std::vector<uint8_t>> packets;
    size_t bytes = 0;
  };
  std::vector<HeldBatch> held_;
  size_t heldBytes_ = 0;
  std::atomic<bool> offloadRecords_{false};  // set under mu

  std::mutex mu;
  PullWaiters waiters;
  std::map<uint32_t, std::vector<uint8_t>> packets;
  uint32_t nextDown = 0;
  // One past the newest number a pull has been served from (once servedAny).
  uint32_t servedEnd = 0;
  bool servedAny = false;
  // Bytes in `packets`: written under mu, read by the budget without it.
  std::atomic<int64_t> queuedBytes_{0};
  bool closed = false;
  Clock::time_point lastSeen;

  std::mutex upMu;
  uint32_t expectedUp = 0;
  uint32_t currentSeq = 0;
  int64_t currentTotal = 0;
  std::vector<uint8_t> currentBuf;
  bool haveCurrent = false;
  uint32_t lastComplete = 0;
  int64_t lastCompleteTotal = 0;
  bool haveLastComplete = false;
};

}  // namespace vx::server
