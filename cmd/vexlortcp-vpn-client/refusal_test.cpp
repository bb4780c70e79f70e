#include "cmd/vexlortcp-vpn-client/refusal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vx::client {
namespace {

// Which ends a launcher should not restart: only the refusals of the client's own settings,
// word for word; everything that a later try may get past ends with 1 as before.
TEST(UnfixableEnd, OnlyARefusalOfTheSettingsAndOnlyWhenAsked) {
  struct Case {
    Error end;
    bool repeats;
  };
  const Case cases[] = {
      {Error::make("invalid VPN MTU"), true},
      {Error::make("token too long"), true},
      {Error::make("authentication failed"), true},
      {Error::make("client IPv4 outside VexlorTCP subnet"), true},
      {Error::make("client IPv6 outside VexlorTCP subnet"), true},
      {Error::make("invalid client MTU"), true},
      // A session the server lost, one it holds for another client, a server away.
      {Error::make("unknown VPN session"), false},
      {Error::make("client VPN address already in use"), false},
      {errnoError("dial tcp 127.0.0.1:53: ", 111), false},
      {timeoutError(), false},
      // Another step's error that merely contains such a text is not one.
      {Error::wrap("read: ", Error::make("authentication failed")), false},
      {Error::make("authentication failed "), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restartWouldRepeat(c.end), c.repeats) << c.end.message();
    EXPECT_EQ(failedExitStatus(c.end, true), c.repeats ? kUnfixableExitStatus : 1) << c.end.message();
    EXPECT_EQ(failedExitStatus(c.end, false), 1) << c.end.message();
  }
  EXPECT_NE(kUnfixableExitStatus, 0);
  EXPECT_NE(kUnfixableExitStatus, 1);
  EXPECT_NE(kUnfixableExitStatus, 2);
}

TEST(UnfixableEnd, AskedForByTheEnvironmentWithOneOnly) {
  const char* before = std::getenv(kUnfixableExitEnv);
  const std::string saved = before != nullptr ? before : "";
  for (const auto& [value, asked] : {std::pair{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
    ::setenv(kUnfixableExitEnv, value, 1);
    EXPECT_EQ(unfixableStatusAsked(), asked) << '"' << value << '"';
  }
  ::unsetenv(kUnfixableExitEnv);
  EXPECT_FALSE(unfixableStatusAsked());
  if (before != nullptr) ::setenv(kUnfixableExitEnv, saved.c_str(), 1);
}

}  // namespace
}  // namespace vx::client
