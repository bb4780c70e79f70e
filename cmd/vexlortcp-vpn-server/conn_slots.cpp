// Concurrency model: see conn_slots.h.
#include "cmd/vexlortcp-vpn-server/conn_slots.h"

namespace vx::server {

bool ConnSlots::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

bool ConnSlots::admit(Clock::time_point now) {
  asio::any_io_executor ex;
  std::function<void()> evict;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    if (evictAfter_ <= Duration::zero() || unproven_.empty()) return false;
    Entry* oldest = unproven_.front();
    if (now - oldest->since < evictAfter_) return false;
    unproven_.pop_front();
    oldest->enrolled = false;
    oldest->evicted = true;  // its permit is the newcomer's now
    // Copied here: the entry may go with its connection as soon as the lock is released.
    ex = oldest->ex;
    evict = oldest->evict;
  }
  // `evict` must cope with a connection that has ended meanwhile.
  if (evict) asio::post(ex, std::move(evict));
  return true;
}

void ConnSlots::release() {
  std::lock_guard<std::mutex> lock(mu_);
  ++free_;
}

int64_t ConnSlots::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

void ConnSlots::enroll(Entry& e, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  e.since = now;
  e.enrolled = true;
  e.at = unproven_.insert(unproven_.end(), &e);
}

void ConnSlots::proven(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e.proven || e.evicted) return;
  e.proven = true;
  if (e.enrolled) unproven_.erase(e.at);
  e.enrolled = false;
}

void ConnSlots::leave(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e.enrolled) unproven_.erase(e.at);
  e.enrolled = false;
  if (!e.evicted) ++free_;
}

}  // namespace vx::server
