// Concurrency model: see metrics_conns.h.
#include "cmd/vexlortcp-vpn-server/metrics_conns.h"

#include <algorithm>
#include <utility>

namespace vx::server {

MetricsSource metricsSourceOf(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return v6.to_bytes();
  MetricsSource s = v6.to_bytes();
  std::fill(s.begin() + 8, s.end(), uint8_t{0});
  return s;
}

MetricsConns::Entry* MetricsConns::oldestUnasked(const MetricsSource* source) const {
  for (Entry* e : listed_) {
    if (!e->asked && (source == nullptr || e->source == *source)) return e;
  }
  return nullptr;
}

bool MetricsConns::admit(Entry& e) {
  Entry* victim = nullptr;
  asio::any_io_executor ex;
  std::function<void()> evict;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (e.listed) return true;
    if (perSource_ > 0) {
      const auto fromSource = std::count_if(listed_.begin(), listed_.end(),
                                            [&](const Entry* o) { return o->source == e.source; });
      if (fromSource >= perSource_) {
        victim = oldestUnasked(&e.source);
        if (victim == nullptr) return false;
      }
    }
    // Taking a place of the same source leaves the total as it is.
    if (victim == nullptr && total_ > 0 && static_cast<int64_t>(listed_.size()) >= total_) {
      victim = oldestUnasked(nullptr);
      if (victim == nullptr) return false;
    }
    if (victim != nullptr) {
      listed_.erase(victim->at);
      victim->listed = false;
      // Copied here: the entry may go with its connection as soon as the lock is released.
      ex = victim->ex;
      evict = victim->evict;
    }
    e.listed = true;
    e.at = listed_.insert(listed_.end(), &e);
  }
  if (evict) asio::post(ex, std::move(evict));
  return true;
}

bool MetricsConns::asked(Entry& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    e.asked = true;
    if (e.listed) return true;
  }
  return admit(e);  // evicted meanwhile: a newcomer that has asked
}

void MetricsConns::leave(Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e.listed) return;
  listed_.erase(e.at);
  e.listed = false;
}

size_t MetricsConns::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listed_.size();
}

}  // namespace vx::server
