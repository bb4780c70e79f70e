#include "cmd/vexlortcp-vpn-client/refusal.h"

#include <cinttypes>

#include "internal/common/output.h"

namespace vx::client {

namespace {

bool between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  return text.size() > prefix.size() + suffix.size() && text.substr(0, prefix.size()) == prefix &&
         text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Refusal classifyRefusal(std::string_view t) {
  // The intake's texts, word for word.
  if (t == "empty IP packet") return Refusal::EmptyPacket;
  if (t == "short IPv4 packet") return Refusal::ShortIPv4;
  if (t == "invalid IPv4 total length") return Refusal::BadIPv4Length;
  if (t == "short IPv6 packet") return Refusal::ShortIPv6;
  if (t == "invalid IPv6 payload length") return Refusal::BadIPv6Length;
  if (t == "unsupported IP version") return Refusal::UnsupportedVersion;
  if (between(t, "source ", " does not match session address")) return Refusal::ForeignSource;
  if (between(t, "destination ", " is blocked; use --allow-private to permit it")) {
    return Refusal::BlockedDestination;
  }
  return Refusal::NotARefusal;
}

std::optional<std::string_view> errorReplyText(protocol::ByteView payload) {
  if (payload.empty() || payload[0] != protocol::kReplyError) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1);
}

std::optional<std::string> RefusalLog::note(Refusal kind, std::string_view text) {
  const int i = static_cast<int>(kind);
  if (i < 0 || i >= static_cast<int>(Refusal::Count)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key(text);
    if (reasons_.find(key) == reasons_.end() && reasons_.size() >= kMaxReasons) {
      std::erase_if(reasons_, [&](const auto& r) {
        return now - r.second.last >= every_ && r.second.heldBack == 0;
      });
      if (reasons_.size() >= kMaxReasons) key = "\x01" + std::to_string(i);  // per kind
    }
    auto [it, fresh] = reasons_.try_emplace(key);
    Reason& r = it->second;
    if (!fresh && now - r.last < every_) {
      ++r.heldBack;
      return std::nullopt;
    }
    line = "VPN packet refused: " + std::string(text);
    if (r.heldBack > 0) line += strprintf(" (and %" PRIu64 " more like it before)", r.heldBack);
    r.last = now;
    r.heldBack = 0;
  }
  printLine(line);
  return line;
}

}  // namespace vx::client
