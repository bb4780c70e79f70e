// The connections that work for one session, and the batch reply bytes they have sent that
// the peer has not yet taken. A session holds at most `cap` connections: one more that names
// it takes the place of the oldest, which is closed (a client that reconnects is never
// refused; stale connections of the same party go first). The unread bytes are what each
// connection last found in its socket's send queue, or a reply it is still writing: a
// session whose peer lets too much of them pile up gets no new batch reply until it takes
// some (conn.cpp asks before serving one).
//
// Concurrency: a small mutex guards the list and the sum, taken by a member's own
// connection (join, leave, charge) for a few steps; the eviction of the oldest is posted to
// its connection's executor and runs there. Members are in at most one session at a time.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace vx::server {

struct debugStats;

class SessionConns {
 public:
  // One connection's membership, owned by the connection; `evict` runs on `ex` when the
  // connection loses its place and must close it (or do nothing when it has gone).
  struct Member {
    asio::any_io_executor ex;
    std::function<void()> evict;
    int64_t charge = 0;  // under the session's mutex, while in
    bool in = false;     // under the session's mutex
    std::list<Member*>::iterator at;
  };

  // cap <= 0: any number of connections; unreadCap <= 0: unread bytes are not bounded.
  SessionConns(int64_t cap, int64_t unreadCap, debugStats* debug)
      : cap_(cap), unreadCap_(unreadCap), debug_(debug) {}
  SessionConns(const SessionConns&) = delete;
  SessionConns& operator=(const SessionConns&) = delete;

  // The member works for the session from now on; beyond the cap the oldest member is
  // evicted (limit connections_per_session).
  void join(Member& m);
  // Its charge goes with it.
  void leave(Member& m);
  // The member's unread bytes are now `bytes` (set), or `bytes` more (add).
  void setCharge(Member& m, int64_t bytes);
  void addCharge(Member& m, int64_t bytes);
  // True while the session's unread bytes leave room for another batch reply.
  bool roomForReply() const;
  int64_t unread() const;
  size_t size() const;
  int64_t unreadCap() const { return unreadCap_; }

 private:
  const int64_t cap_;
  const int64_t unreadCap_;
  debugStats* const debug_;
  mutable std::mutex mu_;
  std::list<Member*> members_;  // oldest first
  int64_t unread_ = 0;
};

}  // namespace vx::server
