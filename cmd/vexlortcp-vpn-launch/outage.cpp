#include "cmd/vexlortcp-vpn-launch/outage.h"

#include "cmd/vexlortcp-vpn-client/reach.h"

namespace vx::launch {

namespace {

Outage::Wall::time_point wallOf(Outage::Steady::time_point t, Outage::Steady::time_point now,
                                Outage::Wall::time_point wallNow) {
  return wallNow - std::chrono::duration_cast<Outage::Wall::duration>(now - t);
}

}  // namespace

std::optional<std::string> Outage::sayIfDue(Steady::time_point now) {
  if (!silent_) return std::nullopt;
  if (said_ ? now - lastSaid_ < client::kUnreachableRepeat
            : now - since_ < client::kUnreachableAfterAtLeast) {
    return std::nullopt;
  }
  said_ = true;
  lastSaid_ = now;
  return client::unreachableLine(sinceWall_);
}

std::optional<std::string> Outage::clientSaidUnreachable(std::string_view since,
                                                         Steady::time_point now,
                                                         Wall::time_point wallNow) {
  const Wall::time_point wall = client::sinceTime(since, wallNow).value_or(wallNow);
  const Steady::time_point t = now - std::chrono::duration_cast<Steady::duration>(wallNow - wall);
  // The earlier silence wins: one that began before this client is the same outage.
  if (!silent_ || t < since_) {
    since_ = t;
    sinceWall_ = wall;
  }
  silent_ = true;
  if (!said_) {
    said_ = true;
    lastSaid_ = now;
    return client::unreachableLine(sinceWall_);
  }
  return sayIfDue(now);
}

std::optional<std::string> Outage::openNotAnswered(Steady::time_point start, Steady::time_point now,
                                                   Wall::time_point wallNow) {
  if (!silent_) {
    silent_ = true;
    since_ = start;
    sinceWall_ = wallOf(start, now, wallNow);
  }
  return sayIfDue(now);
}

std::string Outage::describe() const { return client::unreachableLine(sinceWall_); }

std::optional<std::string> Outage::answered(Steady::time_point now) {
  const bool wasSaid = said_;
  silent_ = false;
  said_ = false;
  if (!wasSaid) return std::nullopt;
  return client::reachableAgainLine(now - since_);
}

}  // namespace vx::launch
