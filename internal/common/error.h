// Failures as values. An Error is empty (no failure, like a nil error) or carries a message,
// a kind for the few conditions callers must recognise, and optionally the error it wraps.
// Errors are cheap to copy (shared, immutable representation) and never thrown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vx {

enum class ErrKind {
  Other,
  EndOfStream,       // the peer closed the stream cleanly before the first byte of a read
  ClosedConnection,  // use of a network connection (or client lane) already closed here
  ClosedDescriptor,  // read or write on a file descriptor already closed here
  Timeout,           // a deadline passed
  ServerLost,        // a client's server could not be reached for longer than it waits
  NotAccepted,       // the peer failed the check of who it is (a TLS certificate or pin)
};

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string message, ErrKind kind = ErrKind::Other) {
    return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr}));
  }
  // prefix + cause's message; the cause stays reachable (kind checks look through it).
  static Error wrap(std::string prefix, const Error& cause) {
    return Error(std::make_shared<const Rep>(
        Rep{std::move(prefix) + cause.message(), ErrKind::Other, cause.rep_}));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool failed() const { return rep_ != nullptr; }

  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }
  ErrKind kind() const { return rep_ ? rep_->kind : ErrKind::Other; }

  // True when this error or any error it wraps has the kind.
  bool is(ErrKind k) const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->kind == k) return true;
    }
    return false;
  }
  Error cause() const { return rep_ ? Error(rep_->cause) : Error(); }

 private:
  struct Rep {
    std::string message;
    ErrKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

// The well-known errors, one text each.
inline Error endOfStreamError() { return Error::make("EOF", ErrKind::EndOfStream); }
inline Error unexpectedEOFError() { return Error::make("unexpected EOF"); }
inline Error closedConnectionError() {
  return Error::make("use of closed network connection", ErrKind::ClosedConnection);
}
inline Error timeoutError() { return Error::make("i/o timeout", ErrKind::Timeout); }
// "read tun: file already closed": op is "read" or "write", name the file's name.
inline Error closedDescriptorError(const std::string& op, const std::string& name) {
  return Error::wrap(op + " " + name + ": ",
                     Error::make("file already closed", ErrKind::ClosedDescriptor));
}
// An operating-system or Asio error code as an error; its text is the code's message.
inline Error errorFromCode(const std::error_code& ec) { return Error::make(ec.message()); }
// An errno value as an error; its text is the system's ("No such file or directory").
inline Error errnoError(int err) {
  return errorFromCode(std::error_code(err, std::system_category()));
}
// prefix + the system's text for an errno value, which stays reachable as the cause.
inline Error errnoError(std::string prefix, int err) {
  return Error::wrap(std::move(prefix), errnoError(err));
}

// The failure that a Result made from the empty error holds instead.
inline Error noValueError() { return Error::make("result made from no error holds no value"); }

// A value or an error: ok() holds exactly when there is a value. A Result made from the
// empty error (no failure, and no value either) is a failure, noValueError(), so that a
// success always carries its value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err)                              // NOLINT: implicit on purpose
      : err_(err ? std::move(err) : noValueError()) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vx
