// The request kinds the server knows, one row each (request_kinds.cpp): the payload's first
// byte, the longest payload a request of the kind can be, whether an extension brings it,
// whether its answer may wait, what a payload too long for it gets, and its handler. The
// connection reads the rows, and only the rows: its frame reader's bound, whether a payload
// is a VPN command at all, the reply to one dropped as too long, and the handler it runs.
// A new kind is a row of the table and its handler in its room (dispatch.h or
// dispatch_batch.h, or a room of its own for a new extension).
//
// The table is fixed at compile time and read without a lock by every thread.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cmd/vexlortcp-vpn-server/dispatch.h"

namespace vx::server {

// Who brings a kind: the base protocol, or an extension that the server may have switched
// off (then its first byte begins no request, as on a server without it).
enum class Extension { none, bulk };

struct RequestKind {
  uint8_t first = 0;
  const char* name = "";  // as the protocol names the request
  // The longest payload a request of this kind can legitimately be. A longer one is read
  // through and dropped unheld, and answered by tooLong.
  size_t maxPayload = 0;
  // The bound for a connection that has not named a session of the kind's extension yet
  // (0: maxPayload): an allowance that only such a session is granted is not lent to
  // whoever connects.
  size_t unprovenMaxPayload = 0;
  Extension extension = Extension::none;
  // The reply without waiting: always, for a kind without `later`; for one with it, nullopt
  // when the request is to wait, and `later` then serves it. Null: every request of the
  // kind goes to `later`.
  std::optional<Reply> (*now)(const Request&) = nullptr;
  // The reply of a request that may wait (a PULL whose packet has not come yet); null for a
  // kind that is always answered at once.
  asio::awaitable<Reply> (*later)(const Request&) = nullptr;
  // What the kind's parser says to any payload longer than maxPayload, and who hears it:
  // the payload is gone but for its start, so the reply is made from the text alone.
  std::string_view tooLongError;
  Reply (*refuse)(const Request&, std::string_view error) = refuseWithError;

  std::optional<Reply> answerNow(const Request& r) const {
    if (now == nullptr) return std::nullopt;
    return now(r);
  }
  // Only after answerNow gave nullopt.
  asio::awaitable<Reply> answerLater(const Request& r) const { return later(r); }
  // `r.payload` is the dropped payload's start, as the frame reader kept it.
  Reply tooLong(const Request& r) const { return refuse(r, tooLongError); }
};

// Every kind, base and extension alike.
std::span<const RequestKind> allRequestKinds();

// The kinds one server knows: the base ones, and an extension's when it is on.
class RequestKinds {
 public:
  static const RequestKinds& forServer(bool bulk);

  // Null for a byte that begins no request (the connection then gives the non-VPN error
  // reply).
  const RequestKind* find(uint8_t first) const { return byFirst_[first]; }
  // The frame reader's bound for a payload that begins with `first`: 0 when it begins no
  // request, which drops every byte of it.
  // `proven`: the connection has named a live session of the kind's extension.
  size_t payloadLimit(uint8_t first, bool proven = true) const {
    const RequestKind* k = find(first);
    if (k == nullptr) return 0;
    if (!proven && k->unprovenMaxPayload != 0) return k->unprovenMaxPayload;
    return k->maxPayload;
  }

 private:
  explicit RequestKinds(bool bulk);
  std::array<const RequestKind*, 256> byFirst_{};
};

}  // namespace vx::server
