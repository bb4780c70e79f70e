#include "internal/common/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vx {
namespace {

TEST(Error, DefaultIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.failed());
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.kind(), ErrKind::Other);
  EXPECT_FALSE(none.cause());
  EXPECT_FALSE(none.is(ErrKind::Other));  // nothing to match, not even the default kind

  // An error with an empty text is still an error.
  Error emptyText = Error::make("");
  // Failure depends on whether there is a representation, not on the message being non-empty.
  EXPECT_TRUE(emptyText);
  EXPECT_TRUE(emptyText.is(ErrKind::Other));
}

TEST(Error, WrapKeepsCauseAndKindThroughSeveralLevels) {
  Error root = closedConnectionError();
  Error mid = Error::wrap("pull: ", root);
  Error top = Error::wrap("download: ", mid);

  EXPECT_EQ(top.message(), "download: pull: use of closed network connection");
  // kind() reads only the outermost level, while is() walks the chain of causes. Code that must
  // recognise a condition in a wrapped error therefore needs is().
  EXPECT_EQ(top.kind(), ErrKind::Other);  // the wrapper has its own kind...
  EXPECT_TRUE(top.is(ErrKind::ClosedConnection));  // ...and still shows the cause's
  EXPECT_FALSE(top.is(ErrKind::EndOfStream));
  EXPECT_FALSE(top.is(ErrKind::Timeout));

  EXPECT_EQ(top.cause().message(), mid.message());
  EXPECT_EQ(top.cause().cause().message(), "use of closed network connection");
  EXPECT_EQ(top.cause().cause().kind(), ErrKind::ClosedConnection);
  // One step past the root gives an empty Error, so a loop over cause() comes to an end.
  EXPECT_FALSE(top.cause().cause().cause());

  // Wrapping does not change the wrapped error.
  EXPECT_EQ(root.message(), "use of closed network connection");
  EXPECT_FALSE(root.cause());
}

TEST(Error, WellKnownErrors) {
  struct Case {
    Error err;
    const char* text;
    ErrKind kind;
  };
  const Case cases[] = {
      {endOfStreamError(), "EOF", ErrKind::EndOfStream},
      {unexpectedEOFError(), "unexpected EOF", ErrKind::Other},
      {closedConnectionError(), "use of closed network connection", ErrKind::ClosedConnection},
      {timeoutError(), "i/o timeout", ErrKind::Timeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    // is() and not kind() is used, so a row would still pass if its error were wrapped.
    EXPECT_TRUE(c.err.is(c.kind)) << c.text;
  }
  // "unexpected EOF" must never pass for a clean end of stream.
  EXPECT_FALSE(unexpectedEOFError().is(ErrKind::EndOfStream));

  // This error has two levels: the kind sits on the inner "file already closed", and the "read
  // tun: " prefix is a wrapper of kind Other.
  Error closed = closedDescriptorError("read", "tun");
  EXPECT_EQ(closed.message(), "read tun: file already closed");
  EXPECT_TRUE(closed.is(ErrKind::ClosedDescriptor));
  EXPECT_FALSE(closed.is(ErrKind::ClosedConnection));
}

TEST(Error, TextAloneCarriesNoKind) {
  // An error made from a peer's error text is ordinary, whatever that text says.
  Error fromReply = Error::make("use of closed network connection");
  EXPECT_FALSE(fromReply.is(ErrKind::ClosedConnection));
  // Wrapping adds no kind either: both levels here are Other.
  EXPECT_FALSE(Error::wrap("VPN stopped: ", fromReply).is(ErrKind::ClosedConnection));
}

TEST(Error, FromCodeUsesTheCodeText) {
  std::error_code ec = std::make_error_code(std::errc::connection_refused);
  Error e = errorFromCode(ec);
  EXPECT_TRUE(e);
  // Compared with the code's own message, because that wording differs between platforms.
  EXPECT_EQ(e.message(), ec.message());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 42;
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_FALSE(good.error());
  EXPECT_EQ(*good, 42);
  EXPECT_EQ(good.value(), 42);

  // The Error converts implicitly to a Result without a value. Only error() may be read from it,
  // since value() would dereference an empty optional.
  Result<int> bad = Error::wrap("parse: ", timeoutError());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().message(), "parse: i/o timeout");
  EXPECT_TRUE(bad.error().is(ErrKind::Timeout));
}

// The empty error is no value: such a Result must not pass for a success.
TEST(Result, FromTheEmptyErrorIsAFailure) {
  Result<size_t> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_EQ(r.error().message(), "result made from no error holds no value");
  r = size_t{7};
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7u);
}

TEST(Result, MovesItsValueOut) {
  Result<std::unique_ptr<std::string>> r = std::make_unique<std::string>("payload");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get()->size(), 7u);
  // std::move selects the overload of value() that yields an rvalue. The plain one returns an
  // lvalue, which a unique_ptr cannot be constructed from.
  std::unique_ptr<std::string> owned = std::move(r).value();
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, "payload");
}

}  // namespace
}  // namespace vx
