#include "cmd/vexlortcp-vpn-client/server_list.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <random>

#include "internal/common/ipaddr.h"
#include "internal/common/quote.h"

namespace vx::client {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The port of an entry, or the error of a port that is no number or out of range.
Result<int64_t> entryPort(std::string_view entry, std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error::make("invalid --server-host entry " + quote(entry) + ": the port is not a number");
  }
  if (v < 1 || v > 65535) return Error::make("invalid server port");
  return v;
}

Result<ServerEntry> parseEntry(std::string_view e, int64_t defaultPort) {
  if (!e.empty() && e.front() == '[') {
    const size_t close = e.find(']');
    // "[HOST]:PORT"; "[HOST]" alone is a host text of its own, as it always was.
    if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == ':') {
      Result<int64_t> port = entryPort(e, e.substr(close + 2));
      if (!port) return port.error();
      return ServerEntry{std::string(e.substr(1, close - 1)), *port};
    }
    return ServerEntry{std::string(e), defaultPort};
  }
  const size_t colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    Result<int64_t> port = entryPort(e, e.substr(colon + 1));
    if (!port) return port.error();
    return ServerEntry{std::string(e.substr(0, colon)), *port};
  }
  // No colon, or an IPv6 address (more than one): the host alone.
  return ServerEntry{std::string(e), defaultPort};
}

constexpr std::string_view kServerLine = "VPN SERVER index=";

}  // namespace

std::string ServerEntry::address() const { return joinHostPort(host, std::to_string(port)); }

Result<std::vector<ServerEntry>> parseServerList(std::string_view text, int64_t defaultPort) {
  std::vector<ServerEntry> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A single host stays exactly as it was written; in a list blanks around entries go.
    const std::string_view e =
        comma == std::string_view::npos && start == 0 ? raw : trimBlanks(raw);
    if (e.empty()) return Error::make("invalid --server-host: an empty entry in " + quote(text));
    Result<ServerEntry> entry = parseEntry(e, defaultPort);
    if (!entry) return entry.error();
    out.push_back(std::move(entry).value());
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::optional<ServerOrder> parseServerOrder(std::string_view text) {
  if (text == "ordered") return ServerOrder::kOrdered;
  if (text == "random") return ServerOrder::kRandom;
  return std::nullopt;
}

std::vector<size_t> serverTryOrder(size_t n, ServerOrder order, int64_t start,
                                   uint64_t shuffleSeed) {
  std::vector<size_t> idx(n);
  if (n == 0) return idx;
  if (order == ServerOrder::kRandom) {
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::mt19937_64 rng(shuffleSeed);
    std::shuffle(idx.begin(), idx.end(), rng);
    return idx;
  }
  const auto sn = static_cast<int64_t>(n);
  const int64_t first = ((start % sn) + sn) % sn;
  for (size_t k = 0; k < n; ++k) idx[k] = static_cast<size_t>((first + static_cast<int64_t>(k)) % sn);
  return idx;
}

int openAttempts(size_t servers) { return std::max<int>(6, static_cast<int>(servers)); }

std::string serverLine(size_t index, const std::string& address) {
  return std::string(kServerLine) + std::to_string(index) + " addr=" + address;
}

std::optional<int64_t> nextStartFromServerLine(std::string_view line) {
  if (line.substr(0, kServerLine.size()) != kServerLine) return std::nullopt;
  line.remove_prefix(kServerLine.size());
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  const char* stop = line.data() + line.size();
  if (ec != std::errc() || end == line.data() || v < 0 || end == stop || *end != ' ') {
    return std::nullopt;
  }
  return v + 1;
}

}  // namespace vx::client
