// Concurrency model: see session_conns.h.
#include "cmd/vexlortcp-vpn-server/session_conns.h"

#include "cmd/vexlortcp-vpn-server/diagnostics.h"

namespace vx::server {

void SessionConns::join(Member& m) {
  asio::any_io_executor ex;
  std::function<void()> evict;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (m.in) return;
    m.in = true;
    m.charge = 0;
    m.at = members_.insert(members_.end(), &m);
    if (cap_ <= 0 || static_cast<int64_t>(members_.size()) <= cap_) return;
    Member* oldest = members_.front();
    members_.pop_front();
    oldest->in = false;
    unread_ -= oldest->charge;
    oldest->charge = 0;
    // Copied here: the member may go with its connection once the lock is released.
    ex = oldest->ex;
    evict = oldest->evict;
  }
  limitHit(debug_, Limit::connectionsPerSession);
  if (evict) asio::post(ex, std::move(evict));
}

void SessionConns::leave(Member& m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!m.in) return;
  members_.erase(m.at);
  unread_ -= m.charge;
  m.charge = 0;
  m.in = false;
}

void SessionConns::setCharge(Member& m, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!m.in) return;
  unread_ += bytes - m.charge;
  m.charge = bytes;
}

void SessionConns::addCharge(Member& m, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!m.in) return;
  unread_ += bytes;
  m.charge += bytes;
}

bool SessionConns::roomForReply() const {
  if (unreadCap_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return unread_ < unreadCap_;
}

int64_t SessionConns::unread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unread_;
}

size_t SessionConns::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return members_.size();
}

}  // namespace vx::server
