#include "cmd/vexlortcp-vpn-server/metrics_http_request.h"

#include <algorithm>

#include "internal/common/output.h"

namespace vx::server {

namespace {

// The blank line that ends a head: CR LF CR LF, or two bare line feeds.
constexpr size_t kLongestEnd = 4;

std::string reply(int status, std::string_view reason, std::string_view contentType,
                  std::string_view body, bool withBody, std::string_view extraHeaders = {}) {
  std::string out = strprintf("HTTP/1.1 %d %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n",
                              status, static_cast<int>(reason.size()), reason.data(),
                              static_cast<int>(contentType.size()), contentType.data(),
                              body.size());
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  if (withBody) out += body;
  return out;
}

std::string textError(int status, std::string_view reason, bool withBody,
                      std::string_view extraHeaders = {}) {
  const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return reply(status, reason, "text/plain; charset=utf-8", body, withBody, extraHeaders);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

HttpHeadReader::State HttpHeadReader::feed(std::string_view bytes) {
  if (state_ == State::kComplete || state_ == State::kTooLarge || bytes.empty()) return state_;
  // A blank line that starts within the limit has ended by max_ + 4: nothing past that is
  // needed to decide, so nothing past it is kept.
  const size_t room = max_ + kLongestEnd - buf_.size();
  const size_t old = buf_.size();
  // Look for the blank line only from where it can start in the new bytes.
  const size_t from = old < kLongestEnd - 1 ? 0 : old - (kLongestEnd - 1);
  buf_.append(bytes.substr(0, room));
  if (state_ == State::kEmpty) state_ = State::kRequestLine;
  if (state_ == State::kRequestLine && buf_.find('\n', old) != std::string::npos) {
    state_ = State::kHeaders;
  }
  const size_t end = std::min(buf_.find("\r\n\r\n", from), buf_.find("\n\n", from));
  if (end != std::string::npos && end <= max_) {
    buf_.resize(end);
    state_ = State::kComplete;
  } else if (end != std::string::npos || buf_.size() >= max_ + kLongestEnd) {
    buf_.clear();
    state_ = State::kTooLarge;
  }
  return state_;
}

std::optional<HttpRequestLine> parseRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  HttpRequestLine r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(r.method) || !isToken(r.target) || version.size() != 8 ||
      version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return std::nullopt;
  }
  r.path = r.target.substr(0, r.target.find('?'));
  return r;
}

std::string httpErrorReply(int status, std::string_view reason) {
  return textError(status, reason, true);
}

std::string httpReply(std::string_view head, std::span<const HttpRoute> routes) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::optional<HttpRequestLine> req = parseRequestLine(line);
  if (!req) return httpErrorReply(400, "Bad Request");
  const bool headOnly = req->method == "HEAD";
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [&](const HttpRoute& r) { return r.path == req->path; });
  if (route == routes.end()) return textError(404, "Not Found", !headOnly);
  if (req->method != "GET" && !headOnly) {
    return textError(405, "Method Not Allowed", true, "Allow: GET, HEAD\r\n");
  }
  const HttpAnswer a = route->answer(*req);
  return reply(a.status, a.reason, a.contentType, a.body, !headOnly);
}

}  // namespace vx::server
