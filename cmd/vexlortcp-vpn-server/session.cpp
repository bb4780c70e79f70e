// The base operations of a session and the one wait loop of every PULL. Concurrency model:
// see session.h. In short: mu for the download side (short steps only), upMu for the whole
// of push, and waiters by sequence number that are woken through their own executors.
#include "cmd/vexlortcp-vpn-server/session.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/limits.h"
#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "internal/common/output.h"
#include "internal/protocol/bulk.h"
#include "internal/protocol/offload_record.h"

namespace vx::server {

// A waiting pull that lent its connection (PullAnswer). An enqueue that queues the packet
// it waits for claims it under the session's mu, serves its pass there and, outside mu,
// hands the DATA response to the connection; then it posts `finished` to the pull's
// executor. From the claim on, `outcome` belongs to the claimer until that post.
struct DirectWait {
  uint32_t ack = 0;
  uint32_t seq = 0;
  int64_t offset = 0;
  int64_t limit = 0;
  PullAnswer answer;  // answer.until: the earlier of the pull's and the connection's deadline
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool claimed = false;  // under the session's mu
  std::optional<Result<PullResult>> outcome;
  bool finished = false;  // on `ex` only
};

namespace {

constexpr size_t kMaxPacket = 65535;

using protocol::seqBefore;

// True when the pass of `w` would serve packet `number` of `size` bytes: its ack does not
// drop that packet and its offset lies inside it; and the pull still stands.
bool passServes(const DirectWait& w, uint32_t number, size_t size) {
  return w.seq == number && (w.ack == protocol::kNoAck || seqBefore(w.ack, number)) &&
         w.offset >= 0 && static_cast<uint64_t>(w.offset) < size &&
         Clock::now() < w.answer.until;
}

bool pullArgsValid(int64_t offset, int64_t limit, int64_t maxChunk) {
  return offset >= 0 && limit > 0 && limit <= maxChunk;
}

Clock::time_point deadlineAfter(Duration wait) {
  const auto now = Clock::now();
  if (wait <= Duration::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<Duration>(room) <= wait) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace

DownloadBudget::DownloadBudget(int64_t bytes, int64_t fixedShare)
    : left_(bytes),
      fixed_(fixedShare > 0 ? fixedShare
                            : std::max<int64_t>(bytes / 64, 2 * static_cast<int64_t>(kMaxPacket))) {}

bool DownloadBudget::take(size_t n, int64_t held) {
  const auto k = static_cast<int64_t>(n);
  int64_t left = left_.load(std::memory_order_relaxed);
  while (left >= k) {
    // Beyond its fixed share a session may only grow while it stays no larger than what
    // would be left.
    if (held + k > fixed_ && held + k > left - k) return false;
    if (left_.compare_exchange_weak(left, left - k, std::memory_order_relaxed)) return true;
  }
  return false;
}

void DownloadBudget::join(vpnSession* s) {
  std::lock_guard<std::mutex> lock(membersMu_);
  members_.push_back(s);
}

void DownloadBudget::leave(vpnSession* s) {
  std::lock_guard<std::mutex> lock(membersMu_);
  auto it = std::find(members_.begin(), members_.end(), s);
  if (it == members_.end()) return;
  *it = members_.back();
  members_.pop_back();
}

size_t DownloadBudget::reclaim(size_t n, const vpnSession* asking) {
  std::lock_guard<std::mutex> lock(membersMu_);
  size_t freed = 0;
  // A few sessions at most: the largest holder beyond its share usually frees enough.
  for (int round = 0; round < 4 && freed < n; ++round) {
    vpnSession* most = nullptr;
    int64_t mostHeld = fixed_;
    for (vpnSession* s : members_) {
      const int64_t h = s->queuedBytes();
      if (s != asking && h > mostHeld) {
        most = s;
        mostHeld = h;
      }
    }
    if (most == nullptr) break;
    const size_t got = most->withdrawUnserved(n - freed);
    if (got == 0) break;  // what it holds beyond its share has all been served
    freed += got;
  }
  return freed;
}

std::shared_ptr<vpnSession> vpnSession::newVPNSession(SessionOptions o) {
  return std::shared_ptr<vpnSession>(new vpnSession(std::move(o)));
}

vpnSession::vpnSession(SessionOptions o)
    : sid(o.sid),
      ipv4(std::move(o.ipv4)),
      ipv6(std::move(o.ipv6)),
      mtu(o.mtu),
      maxChunk(o.maxChunk),
      maxPackets(o.maxPackets),
      owner(std::move(o.owner)),
      client(std::move(o.client)),
      peer(std::move(o.peer)),
      tls(o.tls),
      openedAt(std::chrono::system_clock::now()),
      openedSince(Clock::now()),
      sink(o.sink ? std::move(o.sink) : newTunWriter(nullptr, false)),
      debug(o.debug),
      budget(std::move(o.budget)),
      conns_(o.maxConnections, o.maxUnreadReplyBytes, o.debug),
      lastSeen(Clock::now()) {
  if (o.bulk) bulk_.store(true, std::memory_order_relaxed);
  if (budget) budget->join(this);
}

vpnSession::~vpnSession() {
  if (!budget) return;
  budget->leave(this);  // first: no withdrawal reaches the session from now on
  size_t held = static_cast<size_t>(queuedBytes_.load(std::memory_order_relaxed));
  if (lanes_) held += lanes_->heldBytes();
  budget->give(held);
}

std::vector<uint8_t>* vpnSession::queueLocked(size_t size, uint32_t* number, bool* reclaim,
                                             bool* queueFull) {
  *reclaim = false;
  *queueFull = static_cast<int64_t>(packets.size()) >= maxPackets;
  if (*queueFull) return nullptr;
  const int64_t held = queuedBytes_.load(std::memory_order_relaxed);
  if (budget && !budget->take(size, held)) {
    *reclaim = held + static_cast<int64_t>(size) <= budget->fixedShare();
    return nullptr;
  }
  *number = nextDown++;
  std::vector<uint8_t>& kept = packets[*number];
  kept.resize(size);
  queuedBytes_.store(held + static_cast<int64_t>(size), std::memory_order_relaxed);
  return &kept;
}

void vpnSession::queuedLocked(uint32_t number, size_t size, const offload::WireCount& wire,
                              std::shared_ptr<DirectWait>& claimed, PullWaiters::Woken& woken) {
  touchLocked();
  // The pulls waiting for this very packet on a lent connection get their pass here, the
  // one they would make when woken; the others are woken as usual.
  claimed = waiters.takeDirect(
      number, [number, size](const DirectWait& w) { return passServes(w, number, size); });
  if (claimed) {
    pullPassLocked(claimed->ack, claimed->seq, claimed->offset, claimed->limit, claimed->outcome);
    // A pass that did not answer (which passServes rules out) leaves the pull to look
    // again itself, woken in answerClaimed.
    claimed->claimed = claimed->outcome.has_value();
  }
  // Only the pulls waiting for this number can be served by it.
  waiters.take(number, woken);
  // Counted before any pull can see the packet.
  countDown(wire.bytes, wire.packets);
}

void vpnSession::servedLocked(uint32_t end) {
  if (!servedAny || seqBefore(servedEnd, end)) servedEnd = end;
  servedAny = true;
}

size_t vpnSession::withdrawUnserved(size_t n) {
  size_t freed = 0;
  size_t withdrawn = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    while (freed < n && !packets.empty()) {
      // Only the newest, and only while no pull has been served from it.
      const uint32_t newest = nextDown - 1;
      auto it = packets.find(newest);
      if (it == packets.end() || (servedAny && seqBefore(newest, servedEnd))) break;
      freed += it->second.size();
      packets.erase(it);
      --nextDown;
      ++withdrawn;
    }
    queuedBytes_.fetch_sub(static_cast<int64_t>(freed), std::memory_order_relaxed);
  }
  if (budget) budget->give(freed);
  if (debug != nullptr && withdrawn > 0) {
    debug->dropped.fetch_add(withdrawn, std::memory_order_relaxed);
    for (size_t i = 0; i < withdrawn; ++i) limitHit(debug, Limit::queuedWithdrawn);
  }
  return freed;
}

void vpnSession::touch() {
  std::lock_guard<std::mutex> lock(mu);
  touchLocked();
}

void vpnSession::touchLocked() { lastSeen = Clock::now(); }

void vpnSession::activity(Clock::time_point* seen, bool* isClosed) {
  std::lock_guard<std::mutex> lock(mu);
  *seen = lastSeen;
  *isClosed = closed;
}

const std::string& vpnSession::clientName() const {
  static const std::string none;
  return client ? client->name : none;
}

SessionSnapshot vpnSession::snapshot(Clock::time_point now) {
  SessionSnapshot s;
  s.id = protocol::shortSessionTag(sid);
  s.name = clientName();
  s.peer = peer;
  s.ipv4 = ipv4.toString();
  s.ipv6 = ipv6.toString();
  s.openedAt = openedAt;
  constexpr auto r = std::memory_order_relaxed;
  s.upBytes = traffic.upBytes.load(r);
  s.upPackets = traffic.upPackets.load(r);
  s.downBytes = traffic.downBytes.load(r);
  s.downPackets = traffic.downPackets.load(r);
  Clock::time_point seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen = lastSeen;
  }
  s.idleSeconds = now > seen ? std::chrono::duration<double>(now - seen).count() : 0.0;
  s.bulk = bulkAllowed();
  s.tls = tls;
  return s;
}

void vpnSession::droppedAtLimitLocked(bool queueFull) {
  const std::string& name = clientName();
  if (queueFull) {
    limitHit(debug, "vpn-buffered-packets",
             "the download queue of session %s (name=%s) holds %lld packets; a return packet "
             "was dropped",
             protocol::shortSessionTag(sid).c_str(), name.empty() ? "-" : name.c_str(),
             static_cast<long long>(maxPackets));
  } else {
    limitHit(debug, "vpn-buffered-bytes",
             "the download queues of all sessions are full; a return packet for session %s "
             "(name=%s) was dropped",
             protocol::shortSessionTag(sid).c_str(), name.empty() ? "-" : name.c_str());
  }
}

void vpnSession::countUp(uint64_t bytes, uint64_t packets) {
  if (debug != nullptr) {
    debug->upPackets.fetch_add(packets, std::memory_order_relaxed);
    debug->upBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  traffic.countUp(bytes, packets);
  if (client) client->traffic.countUp(bytes, packets);
}

void vpnSession::uncountUp(uint64_t bytes, uint64_t packets) {
  if (debug != nullptr) {
    debug->upPackets.fetch_sub(packets, std::memory_order_relaxed);
    debug->upBytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  traffic.uncountUp(bytes, packets);
  if (client) client->traffic.uncountUp(bytes, packets);
}

void vpnSession::countDown(uint64_t bytes, uint64_t packets) {
  if (debug != nullptr) {
    debug->downPackets.fetch_add(packets, std::memory_order_relaxed);
    debug->downBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  traffic.countDown(bytes, packets);
  if (client) client->traffic.countDown(bytes, packets);
}

bool vpnSession::enqueue(std::span<const uint8_t> packet) {
  const Record one{offload::OffloadHeader{}, packet};
  return enqueueRecords({&one, 1}) == 1;
}

void vpnSession::allowOffloadRecords() {
  std::lock_guard<std::mutex> lock(mu);
  if (offloadRecords_.load(std::memory_order_relaxed)) return;
  for (auto& [number, kept] : packets) kept.insert(kept.begin(), uint8_t{0});  // a plain prefix
  if (budget) budget->charge(packets.size());
  queuedBytes_.fetch_add(static_cast<int64_t>(packets.size()), std::memory_order_relaxed);
  offloadRecords_.store(true, std::memory_order_release);
}

size_t vpnSession::enqueueRecords(std::span<const Record> records) {
  // A lanes session is never granted offload records: its packets queue plain.
  if (lanesOn()) {
    size_t n = 0;
    for (const Record& r : records) n += enqueueLanes(r.packet) ? 1 : 0;
    return n;
  }
  size_t queued = 0;
  const bool logLines = debug != nullptr && debug->packets;
  std::vector<std::pair<uint32_t, size_t>> logged;  // number and size, for the QUEUE lines
  std::vector<std::shared_ptr<DirectWait>> claimedAll;
  PullWaiters::Woken woken;
  bool closedNow = false;
  size_t next = 0;       // the first record not yet looked at
  bool retried = false;  // records[next] has had its withdrawal
  while (next < records.size() && !closedNow) {
    size_t reclaimFor = 0;
    {
      // One pass under mu for all of them, so that a pull woken by the first finds the rest
      // queued too; left only for a withdrawal, which takes the budget's lock and another
      // session's.
      std::lock_guard<std::mutex> lock(mu);
      if (closed) {
        closedNow = true;
        break;
      }
      // A session with offload records keeps each packet behind its prefix, as it goes out.
      const bool withPrefix = offloadRecords_.load(std::memory_order_relaxed);
      for (; next < records.size(); ++next) {
        const Record& r = records[next];
        if (r.packet.empty() || r.packet.size() > kMaxPacket) continue;
        const size_t prefix = withPrefix ? protocol::OffloadPrefixSize(r.header) : 0;
        const size_t size = prefix + r.packet.size();
        // Counted as the kernel counts what it segments: a super-packet as its segments.
        const offload::WireCount wire = offload::CountSegments(r.header, r.packet.size());
        uint32_t number = 0;
        bool reclaim = false, queueFull = false;
        std::vector<uint8_t>* kept = queueLocked(size, &number, &reclaim, &queueFull);
        if (kept == nullptr) {
          // Within its fixed share and the budget full: once more, after a withdrawal from
          // a session over its share (outside mu).
          if (reclaim && !retried) {
            reclaimFor = size;
            break;
          }
          retried = false;
          if (debug != nullptr) debug->dropped.fetch_add(wire.packets, std::memory_order_relaxed);
          if (budget && !queueFull && !reclaim) limitHit(debug, Limit::queuedShare);
          // Under mu: the limiter's lock and the output queue's are taken after every other.
          if (infoOn(debug)) droppedAtLimitLocked(queueFull);
          continue;
        }
        retried = false;
        if (prefix > 0) protocol::PutOffloadPrefix(r.header, kept->data());
        std::memcpy(kept->data() + prefix, r.packet.data(), r.packet.size());
        ++queued;
        if (logLines) logged.emplace_back(number, size);
        std::shared_ptr<DirectWait> claimed;
        queuedLocked(number, size, wire, claimed, woken);
        if (claimed) claimedAll.push_back(std::move(claimed));
      }
    }
    if (reclaimFor > 0) {
      (void)budget->reclaim(reclaimFor, this);
      retried = true;
    }
  }
  PullWaiters::wake(woken);  // outside mu
  for (const auto& [number, size] : logged) {
    packetf(debug, "QUEUE sid=%s seq=%" PRIu32 " bytes=%zu", protocol::shortSessionTag(sid).c_str(),
            number, size);
  }
  for (const auto& c : claimedAll) answerClaimed(c);
  return queued;
}

bool vpnSession::enqueueOffload(const offload::OffloadHeader& h, std::span<const uint8_t> packet) {
  if (h.plain()) return enqueue(packet);
  // The packets it stands for (or, with offload records, the pieces a record can hold), cut
  // into one buffer first and queued together.
  thread_local std::vector<uint8_t> cut, scratch;
  thread_local std::vector<std::pair<offload::OffloadHeader, std::pair<size_t, size_t>>> at;
  cut.clear();
  at.clear();
  auto keep = [&](const offload::OffloadHeader& ph, std::span<const uint8_t> p) {
    at.push_back({ph, {cut.size(), p.size()}});
    cut.insert(cut.end(), p.begin(), p.end());
  };
  if (offloadRecords()) {
    offload::Split(h, packet, protocol::kMaxOffloadRecordPacket, scratch, keep);
  } else {
    offload::Segment(h, packet, scratch,
                     [&](std::span<const uint8_t> p) { keep(offload::OffloadHeader{}, p); });
  }
  std::vector<Record> records;
  records.reserve(at.size());
  for (const auto& [ph, where] : at) {
    records.push_back({ph, std::span<const uint8_t>(cut.data() + where.first, where.second)});
  }
  return enqueueRecords(records) == records.size();
}

void vpnSession::answerClaimed(const std::shared_ptr<DirectWait>& w) {
  if (!w->claimed) {  // written by this thread under mu; the pull reads it under mu
    asio::post(w->ex, [t = w->timer] { t->cancel(); });
    return;
  }
  Result<PullResult>& got = *w->outcome;
  // Not a piece after all (an error or nothing): the pull sends that reply itself.
  if (got && !got->empty) {
    downLine(debug, sid, w->seq, w->offset, got->piece.size(), got->total);
    w->answer.path->answer(w->answer.requestID, w->seq, w->offset, got->total, got->piece);
    PullResult sent;
    sent.answeredDirectly = true;
    sent.total = got->total;
    got = std::move(sent);
  }
  // Always, also when the connection had closed meanwhile: the pull's task learns the end
  // of its wait only from here.
  asio::post(w->ex, [w] {
    w->finished = true;
    w->timer->cancel();
  });
}

void downLine(debugStats* debug, const protocol::VPNSessionID& sid, uint32_t seq, int64_t offset,
              size_t bytes, int64_t total) {
  if (debug == nullptr || !debug->packets) return;
  packetf(debug, "DOWN sid=%s seq=%" PRIu32 " offset=%" PRId64 " bytes=%zu total=%" PRId64,
          protocol::shortSessionTag(sid).c_str(), seq, offset, bytes, total);
}

Result<int64_t> vpnSession::push(uint32_t seq, int64_t offset, int64_t total,
                                 std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> upLock(upMu);
  const auto len = static_cast<int64_t>(data.size());

  // Validity.
  if (total < 1 || total > static_cast<int64_t>(kMaxPacket) || len < 1 || len > maxChunk ||
      offset < 0 || offset > total - len) {
    return Error::make("invalid packet fragment");
  }
  // A retry of the packet that completed last: answered, never accepted twice.
  if (haveLastComplete && seq == lastComplete) {
    touch();
    return lastCompleteTotal;
  }
  // Only the expected packet may be worked on.
  if (seqBefore(seq, expectedUp)) {
    return Error::make(strprintf("old upload sequence %" PRIu32, seq));
  }
  if (seq != expectedUp) {
    return Error::make(
        strprintf("upload sequence %" PRIu32 " expected %" PRIu32, seq, expectedUp));
  }
  // Start of a packet.
  if (!haveCurrent) {
    if (offset != 0) return Error::make("first fragment offset must be zero");
    haveCurrent = true;
    currentSeq = seq;
    currentTotal = total;
    currentBuf = std::vector<uint8_t>();
    currentBuf.reserve(static_cast<size_t>(total));  // appending never reallocates
  }
  // Same packet.
  if (currentSeq != seq || currentTotal != total) {
    return Error::make("packet fragment metadata changed");
  }
  const auto accepted = static_cast<int64_t>(currentBuf.size());
  // Retry of bytes already held: must match them and must not reach past them.
  if (offset < accepted) {
    if (offset + len <= accepted &&
        std::memcmp(currentBuf.data() + offset, data.data(), data.size()) == 0) {
      return accepted;
    }
    return Error::make("retry fragment does not match accepted data");
  }
  // Gap.
  if (offset > accepted) {
    return Error::make(
        strprintf("fragment offset %" PRId64 " expected %" PRId64, offset, accepted));
  }
  // Next fragment.
  currentBuf.insert(currentBuf.end(), data.begin(), data.end());
  const auto held = static_cast<int64_t>(currentBuf.size());
  if (held < total) {
    touch();
    return held;
  }
  // Complete: the packet leaves the reassembly buffer for a buffer of its own before the
  // intake sees it, and the reassembly ends whatever the intake decides.
  std::vector<uint8_t> packet = std::move(currentBuf);
  currentBuf = std::vector<uint8_t>();
  haveCurrent = false;
  if (Error err = sink->accept(Uploader{ipv4, ipv6, *this}, packet)) return err;

  lastComplete = seq;
  lastCompleteTotal = total;
  haveLastComplete = true;
  ++expectedUp;
  touch();
  countUp(static_cast<size_t>(total));
  if (debug != nullptr && debug->packets) {
    packetf(debug, "UP sid=%s seq=%" PRIu32 " bytes=%" PRId64,
            protocol::shortSessionTag(sid).c_str(), seq, total);
  }
  return total;
}

void vpnSession::dropAcknowledgedLocked(uint32_t ack, uint32_t want) {
  if (ack == protocol::kNoAck && (want != 0 || !packets.contains(protocol::kNoAck))) return;
  // What ack acknowledges is the numbers from ack - 2^31 + 1 to ack around the circle of
  // 32-bit numbers (those not after it), so in the map's own order one range or, across the
  // wrap after 0xFFFFFFFF, two. Each is found by a lookup, not by walking the queue.
  size_t freed = 0;
  auto drop = [&](decltype(packets)::iterator from, decltype(packets)::iterator to) {
    for (auto it = from; it != to; ++it) freed += it->second.size();
    packets.erase(from, to);
  };
  const uint32_t oldest = ack - 0x7FFFFFFFu;
  if (oldest <= ack) {
    drop(packets.lower_bound(oldest), packets.upper_bound(ack));
  } else {
    drop(packets.begin(), packets.upper_bound(ack));
    drop(packets.lower_bound(oldest), packets.end());
  }
  queuedBytes_.fetch_sub(static_cast<int64_t>(freed), std::memory_order_relaxed);
  if (budget) budget->give(freed);
}

bool vpnSession::pullPassLocked(uint32_t ack, uint32_t seq, int64_t offset, int64_t limit,
                                std::optional<Result<PullResult>>& done) {
  touchLocked();
  dropAcknowledgedLocked(ack, seq);
  auto it = packets.find(seq);
  if (it != packets.end()) {
    const auto& pkt = it->second;
    const auto size = static_cast<int64_t>(pkt.size());
    if (offset >= size) {
      done.emplace(Error::make("pull offset beyond packet"));
      return false;
    }
    const int64_t end = std::min(size, offset + limit);
    PullResult r;
    r.piece.assign(pkt.begin() + offset, pkt.begin() + end);
    r.total = size;
    servedLocked(seq + 1);
    done.emplace(std::move(r));
    return false;
  }
  if (closed) {
    done.emplace(closedConnectionError());
    return false;
  }
  return true;
}

std::optional<Result<PullResult>> vpnSession::pullNow(uint32_t ack, uint32_t seq,
                                                     int64_t offset, int64_t limit) {
  if (!pullArgsValid(offset, limit, maxChunk)) {
    return Result<PullResult>(Error::make("invalid pull"));
  }
  std::optional<Result<PullResult>> done;
  std::lock_guard<std::mutex> lock(mu);
  (void)pullPassLocked(ack, seq, offset, limit, done);
  return done;
}

asio::awaitable<Result<PullResult>> vpnSession::pull(uint32_t ack, uint32_t seq, int64_t offset,
                                                     int64_t limit, Duration wait,
                                                     const PullAnswer* answer) {
  if (!pullArgsValid(offset, limit, maxChunk)) co_return Error::make("invalid pull");
  std::shared_ptr<DirectWait> direct;
  if (answer != nullptr && answer->path) {
    direct = std::make_shared<DirectWait>();
    direct->ack = ack;
    direct->seq = seq;
    direct->offset = offset;
    direct->limit = limit;
    direct->answer = *answer;
  }
  std::optional<Result<PullResult>> done;
  auto look = [&] { return pullPassLocked(ack, seq, offset, limit, done); };
  switch (co_await waitFor(seq, wait, Look(look), direct)) {
    case WaitEnd::Looked:
      co_return std::move(*done);
    case WaitEnd::Answered:
      co_return std::move(*direct->outcome);
    case WaitEnd::Nothing:
      break;
  }
  PullResult nothing;
  nothing.empty = true;
  co_return nothing;
}

asio::awaitable<vpnSession::WaitEnd> vpnSession::waitFor(uint32_t number, Duration wait,
                                                         Look look,
                                                         std::shared_ptr<DirectWait> direct,
                                                         bool any) {
  // The deadline is fixed here; wake-ups do not extend it.
  const Clock::time_point deadline = deadlineAfter(wait);
  std::shared_ptr<PullWaiters::Timer> timer;
  asio::any_io_executor ex;
  // Beyond the session's cap of waiting pulls: waits out the poll wait unregistered, then
  // looks once more.
  bool capped = false;
  // The registration is undone on every way out, also when the coroutine is destroyed
  // while it waits, so an idle session does not pile up the timers of polls that ended.
  struct Unregister {
    vpnSession* s;
    const PullWaiters::Timer* timer = nullptr;
    ~Unregister() {
      if (timer == nullptr) return;
      std::lock_guard<std::mutex> lock(s->mu);
      s->waiters.remove(timer);
    }
  } unregister{this};
  for (;;) {
    bool mustWait = false;
    bool registered = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      mustWait = look();
      // Registered in the very pass that found nothing: a packet queued after it finds
      // this waiter, however soon it comes.
      if (mustWait && timer && !capped && Clock::now() < deadline) {
        waiters.remove(timer.get());  // a waiter not woken is still in from the last round
        registered = waiters.add({number, any, ex, timer, direct});
        capped = !registered;
      }
    }
    if (!mustWait) co_return WaitEnd::Looked;
    if (Clock::now() >= deadline) co_return WaitEnd::Nothing;  // also a wait of 0: one look
    if (!timer) {
      ex = co_await asio::this_coro::executor;
      timer = std::make_shared<PullWaiters::Timer>(ex);
      timer->expires_at(deadline);
      if (direct) {
        direct->answer.until = std::min(deadline, direct->answer.until);
        direct->ex = ex;
        direct->timer = timer;
      }
      continue;  // look again, this time registering
    }
    if (registered) unregister.timer = timer.get();
    // Either the deadline (no error) or a cancel posted by a wake-up (operation_aborted);
    // the clock decides which, so a stray cancel only costs one more look.
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    if (direct && registered) {
      bool wasClaimed = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        wasClaimed = direct->claimed;
        // Under mu: no enqueue can claim it from now on.
        if (!wasClaimed) waiters.remove(timer.get());
      }
      if (wasClaimed) {
        unregister.timer = nullptr;  // taken out by the enqueue
        // Served by the enqueue; its post ends the wait below (and may have run already).
        while (!direct->finished) {
          timer->expires_at(Clock::time_point::max());
          auto [ec2] =
              co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          (void)ec2;
        }
        co_return WaitEnd::Answered;
      }
    }
    if (Clock::now() >= deadline) {
      if (!capped) co_return WaitEnd::Nothing;
      // The look a registered pull would have had when its packet came.
      std::lock_guard<std::mutex> lock(mu);
      co_return look() ? WaitEnd::Nothing : WaitEnd::Looked;
    }
  }
}

void vpnSession::startSequencesAtForTest(uint32_t up, uint32_t down) {
  std::lock_guard<std::mutex> upLock(upMu);
  std::lock_guard<std::mutex> lock(mu);
  expectedUp = up;
  nextDown = down;
}

void vpnSession::close() {
  PullWaiters::Woken woken;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    closed = true;
    waiters.takeAll(woken);  // every waiting pull looks again and finds the session closed
  }
  PullWaiters::wake(woken);
}

}  // namespace vx::server
