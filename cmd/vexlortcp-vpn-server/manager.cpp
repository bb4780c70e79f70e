// Concurrency model: see manager.h.
#include "cmd/vexlortcp-vpn-server/manager.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/operator_log.h"
#include "internal/common/address_plan.h"
#include "internal/common/output.h"

namespace vx::server {

namespace {

bool sameBytes(const IPAddr& a, const IPAddr& b) {
  return a.size() == b.size() && std::equal(a.bytes(), a.bytes() + a.size(), b.bytes());
}

// Who a session is, as the operator's lines name it.
std::string sessionWho(const vpnSession& s) {
  const std::string& name = s.clientName();
  return strprintf("name=%s peer=%s sid=%s ipv4=%s ipv6=%s", name.empty() ? "-" : name.c_str(),
                   s.peer.empty() ? "unknown" : s.peer.c_str(),
                   protocol::shortSessionTag(s.sid).c_str(), s.ipv4.toString().c_str(),
                   s.ipv6.toString().c_str());
}

// What it carried, and for how long.
std::string sessionTally(const vpnSession& s) {
  constexpr auto r = std::memory_order_relaxed;
  return strprintf("up_bytes=%llu up_packets=%llu down_bytes=%llu down_packets=%llu duration=%s",
                   static_cast<unsigned long long>(s.traffic.upBytes.load(r)),
                   static_cast<unsigned long long>(s.traffic.upPackets.load(r)),
                   static_cast<unsigned long long>(s.traffic.downBytes.load(r)),
                   static_cast<unsigned long long>(s.traffic.downPackets.load(r)),
                   roundedDuration(Clock::now() - s.openedSince).c_str());
}

}  // namespace

size_t SessionIDHash::operator()(const protocol::VPNSessionID& s) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// Shared by the manager and its sweep coroutine, so that the coroutine never reaches a
// manager that has gone: the destructor clears `manager` under `m`, and every sweep runs
// under `m`.
// The sweep keeps to a strand: the io_context may be run by several threads (the stress
// tests do), and the destructor's cancel must not meet the loop's own use of the timer.
struct vpnManager::SweepControl {
  explicit SweepControl(asio::strand<asio::io_context::executor_type> s)
      : strand(std::move(s)), timer(strand) {}
  std::mutex m;
  vpnManager* manager = nullptr;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used on `strand` only
};

vpnManager::vpnManager(const VPNManagerOptions& o)
    : maxChunk(o.maxChunk),
      maxPackets(o.maxPackets),
      pollWait(o.pollWait),
      timeout(o.timeout),
      maxSessionsPerAddress(o.maxSessionsPerAddress),
      maxSessionsPerPrefix(o.maxSessionsPerPrefix),
      maxSessions(o.maxSessions > 0 ? std::min<int64_t>(o.maxSessions, kMaxSessions)
                                    : int64_t{kMaxSessions}),
      maxConnectionsPerSession(o.maxConnectionsPerSession),
      maxUnreadReplyBytes(o.maxUnreadReplyBytes),
      bulk(o.bulk),
      caps(o.caps),
      laneSocket(o.laneSocket),
      debug(o.debug),
      sink_(o.sink),
      budget_(o.maxQueuedBytes > 0 ? std::make_shared<DownloadBudget>(o.maxQueuedBytes)
                                   : nullptr) {
  // Every session holds an address of the IPv4 network, so there are never more than it
  // has: with room for all of them, the map never rehashes and the sweep's bucket numbers
  // stay valid between its slices.
  sessions.reserve(kMaxSessions);
}

std::unique_ptr<vpnManager> vpnManager::newVPNManager(asio::io_context& io, VPNManagerOptions o) {
  std::unique_ptr<vpnManager> m(new vpnManager(o));
  Duration sweepPeriod = o.sweepPeriod;
  if (sweepPeriod <= Duration::zero()) sweepPeriod = std::chrono::seconds(30);
  m->sweep = std::make_shared<SweepControl>(asio::make_strand(io));
  m->sweep->manager = m.get();
  asio::co_spawn(m->sweep->strand, cleanupLoop(m->sweep, sweepPeriod), [](std::exception_ptr e) {
    // Nothing in the sweep throws on purpose; should it ever, say so instead of vanishing.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        printErrLine(std::string("expiry sweep ended: ") + ex.what());
      } catch (...) {
        printErrLine("expiry sweep ended");
      }
    }
  });
  return m;
}

vpnManager::~vpnManager() {
  if (sweep) {
    {
      std::lock_guard<std::mutex> lock(sweep->m);
      sweep->manager = nullptr;
    }
    asio::post(sweep->strand, [ctl = sweep] { ctl->timer.cancel(); });
  }
}

IPAddr vpnManager::addressKey(const IPAddr& a) { return a.is4() ? a.masked(32) : a.masked(64); }

IPAddr vpnManager::prefixKey(const IPAddr& a) { return a.is4() ? a.masked(24) : a.masked(48); }

Result<std::shared_ptr<vpnSession>> vpnManager::refuse(Limit l, const std::string& holder,
                                                       int64_t held, const std::string& peer) {
  limitHit(debug, l);
  limitHit(debug, limitFlag(l), "%s holds %lld sessions; an OPEN from %s was refused",
           holder.c_str(), static_cast<long long>(held), peer.empty() ? "it" : peer.c_str());
  return Error::make(std::string(limitRefusal(l)));
}

Result<std::shared_ptr<vpnSession>> vpnManager::addOrGet(const protocol::VPNSessionID& sid,
                                                         const IPAddr& ipv4In,
                                                         const IPAddr& ipv6In, int64_t mtu,
                                                         const IPAddr* owner,
                                                         const SessionOrigin& origin) {
  if (!ipv4In.is4() || !ipv4In.inPrefix(addrplan::kNetIPv4, addrplan::kIPv4Bits) ||
      ipv4In == addrplan::kServerIPv4) {
    return Error::make("client IPv4 outside VexlorTCP subnet");
  }
  if (!ipv6In.is6() || !ipv6In.inPrefix(addrplan::kNetIPv6, addrplan::kIPv6Bits) ||
      sameBytes(ipv6In, addrplan::kServerIPv6)) {
    return Error::make("client IPv6 outside VexlorTCP subnet");
  }
  if (mtu < 576 || mtu > 9000) return Error::make("invalid client MTU");
  // A zone never travels on the wire; drop one should it be there, so that the address
  // compares equal to the sources of the client's packets.
  const IPAddr ipv4 = ipv4In;
  const IPAddr ipv6 = IPAddr::v6(ipv6In.bytes());

  std::unique_lock<std::shared_mutex> lock(mu);
  if (auto it = sessions.find(sid); it != sessions.end()) {
    const auto& s = it->second;
    if (s->ipv4 == ipv4 && s->ipv6 == ipv6) {
      // A session identifier is no secret from whoever sees the traffic: knowing it must not
      // let one client take another's session.
      if (origin.client && s->client && origin.client != s->client) {
        return Error::make("session belongs to another client");
      }
      s->touch();
      return s;
    }
    return Error::make("session address mismatch");
  }
  if (byIPv4.count(ipv4) != 0 || byIPv6.count(ipv6) != 0) {
    return Error::make("client VPN address already in use");
  }
  if (static_cast<int64_t>(sessions.size()) >= maxSessions) {
    return refuse(Limit::sessions, "the server", static_cast<int64_t>(sessions.size()), origin.peer);
  }
  // Counted under both keys, or under neither.
  const bool counted = owner != nullptr && owner->valid();
  const IPAddr ownerKey = counted ? addressKey(*owner) : IPAddr();
  const IPAddr netKey = counted ? prefixKey(*owner) : IPAddr();
  if (counted) {
    if (maxSessionsPerAddress > 0) {
      auto it = perOwner.find(ownerKey);
      if (it != perOwner.end() && it->second >= maxSessionsPerAddress) {
        return refuse(Limit::sessionsPerAddress, ownerKey.toString(), it->second, origin.peer);
      }
    }
    if (maxSessionsPerPrefix > 0) {
      auto it = perPrefix.find(netKey);
      if (it != perPrefix.end() && it->second >= maxSessionsPerPrefix) {
        return refuse(Limit::sessionsPerPrefix, netKey.toString() + (netKey.is4() ? "/24" : "/48"),
                      it->second, origin.peer);
      }
    }
    ++perOwner[ownerKey];
    ++perPrefix[netKey];
  }
  auto s = vpnSession::newVPNSession({sid, ipv4, ipv6, mtu, maxChunk, maxPackets, sink_, debug,
                                      budget_, ownerKey, maxConnectionsPerSession,
                                      maxUnreadReplyBytes, origin.client, origin.peer,
                                      origin.tls, origin.bulk});
  sessions.emplace(sid, s);
  byIPv4.emplace(ipv4, s);
  byIPv6.emplace(ipv6, s);
  if (debug != nullptr) {
    debug->activeSessions.fetch_add(1);
    debug->sessionsOpened.fetch_add(1, std::memory_order_relaxed);
    logf(debug, "SESSION OPEN sid=%s ipv4=%s ipv6=%s mtu=%lld",
         protocol::shortSessionTag(sid).c_str(), ipv4.toString().c_str(),
         ipv6.toString().c_str(), static_cast<long long>(mtu));
    if (infoOn(debug)) {
      infof(debug, "session opened: %s mode=%s tls=%s", sessionWho(*s).c_str(),
            origin.bulk ? "bulk" : "base", origin.tls ? "yes" : "no");
    }
  }
  if (s->client) {
    s->client->sessions.fetch_add(1, std::memory_order_relaxed);
    s->client->opened.fetch_add(1, std::memory_order_relaxed);
  }
  return s;
}

std::shared_ptr<vpnSession> vpnManager::get(const protocol::VPNSessionID& sid) {
  std::shared_lock<std::shared_mutex> lock(mu);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

std::shared_ptr<vpnSession> vpnManager::byAddress(const IPAddr& addr) {
  std::shared_lock<std::shared_mutex> lock(mu);
  const auto& byAddr = addr.is4() ? byIPv4 : byIPv6;
  auto it = byAddr.find(addr);
  return it == byAddr.end() ? nullptr : it->second;
}

bool vpnManager::remove(const protocol::VPNSessionID& sid, SessionEnd why) {
  std::shared_ptr<vpnSession> s;
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    auto it = sessions.find(sid);
    if (it == sessions.end()) return false;
    s = std::move(it->second);
    sessions.erase(it);
    if (auto a = byIPv4.find(s->ipv4); a != byIPv4.end() && a->second == s) byIPv4.erase(a);
    if (auto a = byIPv6.find(s->ipv6); a != byIPv6.end() && a->second == s) byIPv6.erase(a);
    if (s->owner.valid()) {
      if (auto a = perOwner.find(s->owner); a != perOwner.end() && --a->second <= 0) {
        perOwner.erase(a);
      }
      if (auto a = perPrefix.find(prefixKey(s->owner)); a != perPrefix.end() && --a->second <= 0) {
        perPrefix.erase(a);
      }
    }
  }
  s->close();  // outside the registry lock; wakes every pull waiting on it
  if (s->client) s->client->sessions.fetch_sub(1, std::memory_order_relaxed);
  if (debug != nullptr) {
    debug->activeSessions.fetch_sub(1);
    logf(debug, "SESSION CLOSE sid=%s", protocol::shortSessionTag(sid).c_str());
  }
  if (infoOn(debug)) {
    const std::string who = sessionWho(*s);
    const std::string tally = sessionTally(*s);
    switch (why) {
      case SessionEnd::closed:
        infof(debug, "session closed by the client: %s %s", who.c_str(), tally.c_str());
        break;
      case SessionEnd::expired:
        infof(debug, "session expired after %s idle: %s %s",
              roundedDuration(timeout).c_str(), who.c_str(), tally.c_str());
        break;
      case SessionEnd::credentialRemoved:
        infof(debug, "session ended, %s: %s %s",
              s->client && s->client->replaced()
                  ? "its client was given a new secret in the tokens file"
                  : "its credential was removed from the tokens file",
              who.c_str(), tally.c_str());
        break;
    }
  }
  return true;
}

std::vector<SessionSnapshot> vpnManager::listSessions() {
  std::vector<std::shared_ptr<vpnSession>> all;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    all.reserve(sessions.size());
    for (const auto& [sid, s] : sessions) all.push_back(s);
  }
  // Each session's lock is taken outside the registry's, one after the other.
  const Clock::time_point now = Clock::now();
  std::vector<SessionSnapshot> out;
  out.reserve(all.size());
  for (const auto& s : all) out.push_back(s->snapshot(now));
  return out;
}

Clock::time_point vpnManager::sweepCutoff() const {
  // cutoff = now - timeout, saturated: an absurdly long time-out must not wrap around.
  const auto now = Clock::now().time_since_epoch().count();
  const auto span = std::chrono::duration_cast<Clock::duration>(timeout).count();
  Clock::rep at = 0;
  return __builtin_sub_overflow(now, span, &at)
             ? (span > 0 ? Clock::time_point::min() : Clock::time_point::max())
             : Clock::time_point(Clock::duration(at));
}

size_t vpnManager::sweepSlice(size_t from, Clock::time_point cutoff, SweepNotes& expired,
                              bool* last) {
  std::shared_lock<std::shared_mutex> lock(mu);
  const size_t buckets = sessions.bucket_count();
  const size_t to = std::min(buckets, from + kSweepBuckets);
  for (size_t b = from; b < to; ++b) {
    for (auto it = sessions.begin(b); it != sessions.end(b); ++it) {
      Clock::time_point seen;
      bool isClosed = false;
      it->second->activity(&seen, &isClosed);
      if (isClosed || seen < cutoff) expired.emplace_back(it->first, !isClosed);
    }
  }
  *last = to >= buckets;
  return to;
}

void vpnManager::removeNoted(const protocol::VPNSessionID& sid, bool timedOut) {
  if (remove(sid, timedOut ? SessionEnd::expired : SessionEnd::closed) && timedOut &&
      debug != nullptr) {
    debug->sessionsExpired.fetch_add(1, std::memory_order_relaxed);
  }
}

void vpnManager::sweepOnce() {
  const Clock::time_point cutoff = sweepCutoff();
  SweepNotes expired;
  bool last = false;
  for (size_t b = 0; !last;) b = sweepSlice(b, cutoff, expired, &last);
  // Removed even if active again in the meantime: nothing is looked at twice.
  for (const auto& [sid, timedOut] : expired) removeNoted(sid, timedOut);
}

asio::awaitable<void> vpnManager::cleanupLoop(std::shared_ptr<SweepControl> ctl, Duration period) {
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  auto next = Clock::now() + step;
  // Other work of this io thread runs between two slices.
  auto yield = [&ctl] { return asio::post(ctl->strand, asio::use_awaitable); };
  SweepNotes expired;
  for (;;) {
    ctl->timer.expires_at(next);
    auto [ec] = co_await ctl->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    // One pass, in slices: a few hundred sessions looked at under the read lock, or a few
    // dozen removed, at a time. A session opened during the pass into a bucket already
    // visited waits for the next pass, as it would have done anyway.
    bool last = false;
    Clock::time_point cutoff;
    for (size_t b = 0; !last;) {
      {
        std::lock_guard<std::mutex> lock(ctl->m);
        if (ctl->manager == nullptr) co_return;
        if (b == 0) cutoff = ctl->manager->sweepCutoff();
        b = ctl->manager->sweepSlice(b, cutoff, expired, &last);
      }
      co_await yield();
    }
    // Removed even if active again in the meantime: nothing is looked at twice.
    for (size_t i = 0; i < expired.size();) {
      {
        std::lock_guard<std::mutex> lock(ctl->m);
        if (ctl->manager == nullptr) co_return;
        for (const size_t end = std::min(expired.size(), i + kSweepRemovals); i < end; ++i) {
          ctl->manager->removeNoted(expired[i].first, expired[i].second);
        }
      }
      co_await yield();
    }
    expired.clear();
    next += step;
    const auto now = Clock::now();
    if (next < now) next = now + step;  // a slow sweep does not cause a burst of sweeps
  }
}

}  // namespace vx::server
