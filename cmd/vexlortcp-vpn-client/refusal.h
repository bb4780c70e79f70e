// What the server refuses, as the client knows it. Error replies to PUSH that refuse one
// packet, not the session: the server's intake found the packet malformed, from a source
// that is not the session's, or bound for a blocked destination. The server dropped it and
// expects the same upload sequence number again, so the client drops it too and goes on.
// Every other error reply still ends the client (end_status.h says how).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/protocol/messages.h"

namespace vx::client {

// The kinds of refusal; NotARefusal for any other text.
enum class Refusal {
  NotARefusal = -1,
  EmptyPacket,
  ShortIPv4,
  BadIPv4Length,
  ShortIPv6,
  BadIPv6Length,
  UnsupportedVersion,
  ForeignSource,
  BlockedDestination,
  Count,
};
Refusal classifyRefusal(std::string_view errorText);

// The text of an error reply, or nullopt for any other payload.
std::optional<std::string_view> errorReplyText(protocol::ByteView payload);

// One line on standard output per reason (the server's text) at most every `every`; the
// refusals for that reason that came meanwhile are counted in its next line. Any thread.
// At most kMaxReasons texts are remembered; past that, reasons share one entry per kind,
// so that a scan over many addresses cannot grow the table or flood the output.
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::steady_clock::duration every = std::chrono::seconds(5))
      : every_(every) {}
  // The line printed for this refusal, or nullopt when it was held back.
  std::optional<std::string> note(Refusal kind, std::string_view text);

 private:
  static constexpr size_t kMaxReasons = 32;
  struct Reason {
    std::chrono::steady_clock::time_point last;
    uint64_t heldBack = 0;
  };
  std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  std::map<std::string, Reason, std::less<>> reasons_;
};

}  // namespace vx::client
