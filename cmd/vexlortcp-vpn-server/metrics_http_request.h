// The HTTP side of the metrics endpoint without any socket: collecting a request head as
// its bytes arrive, reading its request line, and the reply that a table of paths gives
// it. Pure functions and plain values, so that the fuzz target and the unit tests drive
// exactly what the listener runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx::server {

// Collects the request line and headers of one request, up to the blank line that ends
// them. Bytes after that line are ignored (one request per connection). A head longer
// than `maxBytes` (the blank line not counted) is refused; what is kept never exceeds
// maxBytes + 4, and the outcome does not depend on how the bytes were split into reads.
class HttpHeadReader {
 public:
  enum class State {
    kEmpty,        // nothing yet
    kRequestLine,  // some bytes, but no line feed yet
    kHeaders,      // the request line is complete, the blank line has not come
    kComplete,     // head() holds the request
    kTooLarge,     // no blank line within the limit
  };
  explicit HttpHeadReader(size_t maxBytes) : max_(maxBytes) {}

  // Takes the next bytes read; returns the state after them. Once complete or too large
  // it takes nothing more.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The request line has been sent whole (also true once complete).
  bool requestLineDone() const { return state_ == State::kHeaders || state_ == State::kComplete; }
  // When complete: the request line and the headers, without the blank line.
  std::string_view head() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
  State state_ = State::kEmpty;
};

// "METHOD SP TARGET SP HTTP/1.x", each part without controls or spaces; `path` is the
// target up to a '?'. The views point into the line given.
struct HttpRequestLine {
  std::string_view method;
  std::string_view target;
  std::string_view path;
};
std::optional<HttpRequestLine> parseRequestLine(std::string_view line);

// What a path's handler answers; the reply adds the headers and leaves the body out for
// HEAD.
struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// One row of the table: GET and HEAD of `path` (a query ignored) get what `answer` makes.
struct HttpRoute {
  std::string path;
  std::function<HttpAnswer(const HttpRequestLine&)> answer;
};

// The whole reply (status line, headers, body) to a complete request head: its path's
// handler for GET and HEAD, 404 for a path not in the table, 405 for another method on one
// that is, 400 for anything that is not an HTTP/1.x request line. Every reply says
// Connection: close.
std::string httpReply(std::string_view head, std::span<const HttpRoute> routes);

// An error reply such as "431 Request Header Fields Too Large", its body the status and
// reason as a line of text.
std::string httpErrorReply(int status, std::string_view reason);

}  // namespace vx::server
