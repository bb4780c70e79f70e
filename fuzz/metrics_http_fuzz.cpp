// The metrics endpoint's request side, as the network feeds it: the head reader over the
// bytes split into reads, then the reply to what it collected. Input: one byte choosing
// the head limit, one seeding the read sizes, then the bytes a client sends.
//
// Properties: the reader's outcome is the same however the bytes are split, and agrees
// with a plain search for the first blank line; the reply is always one well-formed
// HTTP/1.1 answer (status line, Content-Length that fits the body, Connection: close) that
// echoes nothing of the request; 200 only for GET or HEAD of a path in the table, 400
// exactly when the request line does not parse, and a parsed request line puts its parts
// back together into the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/metrics_http_request.h"
#include "fuzz/fuzz_check.h"

using vx::fuzz::hex;
using vx::server::HttpAnswer;
using vx::server::HttpHeadReader;
using vx::server::HttpRequestLine;
using vx::server::HttpRoute;
using State = HttpHeadReader::State;

namespace {

const std::vector<HttpRoute>& routes() {
  static const std::vector<HttpRoute> table = {
      {"/metrics", [](const HttpRequestLine&) { return HttpAnswer{200, "OK", "text/plain", "m 1\n"}; }},
      {"/healthz",
       [](const HttpRequestLine&) { return HttpAnswer{503, "Service Unavailable", "text/plain", "stopping\n"}; }},
  };
  return table;
}

// The first blank line's position, searched the plain way; npos when there is none.
size_t firstBlankLine(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\n' && s[i + 1] == '\n') return i;
    if (i + 3 < s.size() && s.substr(i, 4) == "\r\n\r\n") return i;
  }
  return std::string_view::npos;
}

State expectedState(std::string_view in, size_t max) {
  const size_t end = firstBlankLine(in);
  if (end != std::string_view::npos) return end <= max ? State::kComplete : State::kTooLarge;
  if (in.size() >= max + 4) return State::kTooLarge;
  if (in.empty()) return State::kEmpty;
  return in.find('\n') == std::string_view::npos ? State::kRequestLine : State::kHeaders;
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

void checkRequestLine(std::string_view line) {
  const auto r = vx::server::parseRequestLine(line);
  if (!r) return;
  FUZZ_CHECK_MSG(isToken(r->method) && isToken(r->target), hex(line));
  FUZZ_CHECK(r->target.substr(0, r->path.size()) == r->path);
  FUZZ_CHECK(r->path.size() == r->target.size() || r->target[r->path.size()] == '?');
  const std::string back = std::string(r->method) + " " + std::string(r->target) + " HTTP/1.";
  FUZZ_CHECK_MSG(line.size() == back.size() + 1 && line.substr(0, back.size()) == back &&
                     line.back() >= '0' && line.back() <= '9',
                 hex(line));
}

void checkReply(std::string_view head, const std::string& reply) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto req = vx::server::parseRequestLine(line);

  FUZZ_CHECK_MSG(reply.size() > 13 && reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply[12] == ' ',
                 hex(reply));
  const int status = std::stoi(reply.substr(9, 3));
  FUZZ_CHECK_MSG(status == 200 || status == 400 || status == 404 || status == 405 ||
                     status == 503,
                 reply.substr(0, 40));
  FUZZ_CHECK((status == 400) == !req);
  if (status == 200 || status == 503) {
    FUZZ_CHECK(req && (req->method == "GET" || req->method == "HEAD"));
    FUZZ_CHECK(req->path == (status == 200 ? "/metrics" : "/healthz"));
  }
  const bool routed = req && (req->path == "/metrics" || req->path == "/healthz");
  if (status == 404) FUZZ_CHECK(req && !routed);
  if (status == 405) FUZZ_CHECK(routed && req->method != "GET" && req->method != "HEAD");

  const size_t end = reply.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  const std::string headers = reply.substr(0, end + 2);
  const std::string body = reply.substr(end + 4);
  FUZZ_CHECK(headers.find("\r\nConnection: close\r\n") != std::string::npos);
  const size_t cl = headers.find("\r\nContent-Length: ");
  FUZZ_CHECK(cl != std::string::npos);
  const size_t length = std::stoul(headers.substr(cl + 18));
  const bool headOnly = req && req->method == "HEAD" && status != 405;
  FUZZ_CHECK_MSG(body.size() == (headOnly ? 0 : length), reply.substr(0, 80));
  // Only fixed texts: nothing of the request comes back, so nothing of it needs escaping.
  FUZZ_CHECK_MSG(reply.size() <= 200, hex(reply));
  for (char c : reply) FUZZ_CHECK(c == '\r' || c == '\n' || (c >= ' ' && c < 0x7f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max = 4 + data[0];
  uint32_t seed = data[1] | 1u;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  checkRequestLine(in.substr(0, in.find('\n')));

  HttpHeadReader whole(max);
  whole.feed(in);
  HttpHeadReader split(max);
  bool lineSeen = false;
  for (size_t at = 0; at < in.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (seed >> 16) % 9, in.size() - at);
    const State before = split.state();
    const State after = split.feed(in.substr(at, n));
    // Once decided, the outcome stays; the request line, once whole, stays whole.
    if (before == State::kComplete || before == State::kTooLarge) FUZZ_CHECK(after == before);
    if (lineSeen) FUZZ_CHECK(split.requestLineDone() || after == State::kTooLarge);
    lineSeen = split.requestLineDone();
    at += n;
  }
  const State want = expectedState(in, max);
  FUZZ_CHECK_MSG(whole.state() == want, hex(in));
  FUZZ_CHECK_MSG(split.state() == want, hex(in));
  FUZZ_CHECK(whole.requestLineDone() == (want == State::kHeaders || want == State::kComplete));
  if (want != State::kComplete) return 0;
  FUZZ_CHECK(whole.head() == split.head());
  FUZZ_CHECK(whole.head() == in.substr(0, firstBlankLine(in)));
  FUZZ_CHECK(whole.head().size() <= max);

  checkReply(whole.head(), vx::server::httpReply(whole.head(), routes()));
  return 0;
}
