// Concurrency model: see conn_slots.h.
#include "cmd/vexlortcp-vpn-server/conn_slots.h"

#include <sys/ioctl.h>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"

namespace vx::server {

namespace {

SlotPolicy onlyWhenFull(Duration evictAfter) {
  SlotPolicy p;
  p.evictAfter = evictAfter;
  p.unprovenPerPrefix = 0;
  p.pressureShare = 2;
  p.pressureDeadline = Duration::zero();
  return p;
}

bool bytesWaiting(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnSlots::ConnSlots(int64_t permits, Duration evictAfter)
    : ConnSlots(permits, onlyWhenFull(evictAfter)) {}

IPAddr ConnSlots::prefixOf(const IPAddr& peer) const {
  return peer.masked(peer.is4() ? policy_.prefixBits4 : policy_.prefixBits6);
}

bool ConnSlots::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void ConnSlots::dropLocked(Entry& e) {
  if (!e.enrolled) return;
  unproven_.erase(e.at);
  if (e.silent) silent_.erase(e.silentAt);
  e.silent = false;
  if (auto it = byPrefix_.find(e.prefix); it != byPrefix_.end()) {
    it->second.erase(e.prefixAt);
    if (it->second.empty()) byPrefix_.erase(it);
  }
  e.enrolled = false;
}

void ConnSlots::evictLocked(Entry* e, Evictions& out) {
  dropLocked(*e);
  e->evicted = true;  // its permit is not its own any more
  // Copied here: the entry may go with its connection as soon as the lock is released.
  out.emplace_back(e->ex, e->evict);
}

bool ConnSlots::admit(Clock::time_point now, const IPAddr& peer) {
  Evictions evictions;
  bool admitted = false;
  int deadlineHits = 0;
  Limit hit = Limit::slotsFull;
  bool hitOnce = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double taken = double(permits_ - free_);
    const bool pressure = permits_ > 0 && taken >= policy_.pressureShare * double(permits_);
    if (pressure && policy_.pressureDeadline > Duration::zero()) {
      // Their short deadline: whoever has not proven itself by now gives its slot back.
      while (!unproven_.empty() && now - unproven_.front()->since >= policy_.pressureDeadline) {
        evictLocked(unproven_.front(), evictions);
        ++free_;
        ++deadlineHits;
      }
    }
    if (pressure && policy_.unprovenPerPrefix > 0 && peer.valid()) {
      auto it = byPrefix_.find(prefixOf(peer));
      if (it != byPrefix_.end() &&
          static_cast<int64_t>(it->second.size()) >= policy_.unprovenPerPrefix) {
        evictLocked(it->second.front(), evictions);  // its permit is the newcomer's
        admitted = true;
        hit = Limit::unprovenPerPrefix;
        hitOnce = true;
      }
    }
    if (!admitted && free_ > 0) {
      --free_;
      admitted = true;
    }
    if (!admitted && policy_.evictAfter > Duration::zero()) {
      Entry* victim = nullptr;
      // A byte may have come that the connection has not looked at yet: it has spoken.
      while (!silent_.empty() && bytesWaiting(silent_.front()->fd)) {
        silent_.front()->silent = false;
        silent_.pop_front();
      }
      if (!silent_.empty()) {
        victim = silent_.front();
      } else if (!unproven_.empty() && now - unproven_.front()->since >= policy_.evictAfter) {
        victim = unproven_.front();
      }
      if (victim != nullptr) {
        evictLocked(victim, evictions);
        admitted = true;
        hitOnce = true;
      }
    }
  }
  for (int i = 0; i < deadlineHits; ++i) limitHit(policy_.debug, Limit::unprovenDeadline);
  if (hitOnce || !admitted) limitHit(policy_.debug, hit);
  // Each eviction must cope with a connection that has ended meanwhile.
  for (auto& [ex, evict] : evictions) {
    if (evict) asio::post(ex, std::move(evict));
  }
  return admitted;
}

void ConnSlots::release() {
  std::lock_guard<std::mutex> lock(mu_);
  ++free_;
}

int64_t ConnSlots::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

void ConnSlots::enroll(Entry& e, Clock::time_point now, const IPAddr& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  e.since = now;
  e.enrolled = true;
  e.prefix = peer.valid() ? prefixOf(peer) : IPAddr();
  e.at = unproven_.insert(unproven_.end(), &e);
  e.silent = true;
  e.silentAt = silent_.insert(silent_.end(), &e);
  std::list<Entry*>& mine = byPrefix_[e.prefix];
  e.prefixAt = mine.insert(mine.end(), &e);
}

void ConnSlots::spoke(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e.silent) return;
  silent_.erase(e.silentAt);
  e.silent = false;
}

void ConnSlots::proven(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e.proven || e.evicted) return;
  e.proven = true;
  dropLocked(e);
}

void ConnSlots::leave(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  dropLocked(e);
  if (!e.evicted) ++free_;
}

}  // namespace vx::server
