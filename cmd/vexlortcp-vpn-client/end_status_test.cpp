#include "cmd/vexlortcp-vpn-client/end_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vx::client {
namespace {

Error notAccepted(const std::string& text) {
  // As a lane returns it: the TLS module's error under the lane's prefix.
  return Error::wrap("127.0.0.1:53: ", Error::make(text, ErrKind::NotAccepted));
}

// How each end is told: what a launcher should not restart (the refusals of the client's
// own settings, word for word, and a server that TLS does not accept or that requires TLS),
// an OPEN nobody answered, an OPEN the server refused for now, and everything else.
TEST(EndStatus, EachEndHasItsKindAndItsStatusOnlyWhenAsked) {
  struct Case {
    Error end;
    OpenOutcome open;
    EndKind want;
  };
  const Case cases[] = {
      {Error::make("invalid VPN MTU"), OpenOutcome::NotSent, EndKind::Unfixable},
      {Error::make("token too long"), OpenOutcome::NotSent, EndKind::Unfixable},
      {Error::make("authentication failed"), OpenOutcome::Refused, EndKind::Unfixable},
      {Error::make("client IPv4 outside VexlorTCP subnet"), OpenOutcome::Refused, EndKind::Unfixable},
      {Error::make("client IPv6 outside VexlorTCP subnet"), OpenOutcome::Refused, EndKind::Unfixable},
      {Error::make("invalid client MTU"), OpenOutcome::Refused, EndKind::Unfixable},
      {notAccepted("TLS: the server's certificate is not accepted: hostname mismatch"),
       OpenOutcome::NoAnswer, EndKind::Unfixable},
      // A pump whose lane reconnected to a server it no longer accepts.
      {notAccepted("TLS: the server's key (sha256 00) does not match the pinned key (sha256 01)"),
       OpenOutcome::Answered, EndKind::Unfixable},
      {serverRequiresTLSError(), OpenOutcome::NoAnswer, EndKind::Unfixable},
      // Nobody answered OPEN: the server may come back.
      {errnoError("dial tcp 127.0.0.1:53: ", 111), OpenOutcome::NoAnswer, EndKind::NotReached},
      {timeoutError(), OpenOutcome::NoAnswer, EndKind::NotReached},
      {Error::make("TLS handshake: the peer closed the connection"), OpenOutcome::NoAnswer,
       EndKind::NotReached},
      // Refusals that a later OPEN may not meet.
      {Error::make("client VPN address already in use"), OpenOutcome::Refused, EndKind::OpenRefused},
      {Error::make("too many sessions from this address"), OpenOutcome::Refused, EndKind::OpenRefused},
      // A session the server lost; a malformed answer.
      {Error::make("unknown VPN session"), OpenOutcome::Answered, EndKind::Failed},
      {Error::make("bad VPN OPENED"), OpenOutcome::Answered, EndKind::Failed},
      // Another step's error that merely contains such a text is not one.
      {Error::wrap("read: ", Error::make("authentication failed")), OpenOutcome::Answered, EndKind::Failed},
      {Error::make("authentication failed "), OpenOutcome::Refused, EndKind::OpenRefused},
      {Error::make("TLS: the server's key (sha256 00)"), OpenOutcome::Answered, EndKind::Failed},
      // Quiet ends, wherever they come from.
      {Error(), OpenOutcome::Answered, EndKind::Quiet},
      {closedConnectionError(), OpenOutcome::NoAnswer, EndKind::Quiet},
      {closedDescriptorError("read", "tun"), OpenOutcome::Answered, EndKind::Quiet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.message());
    const EndKind got = classifyEnd(c.end, c.open);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(restartWouldRepeat(c.end), c.want == EndKind::Unfixable);
    const int alone = exitStatusFor(got, false);
    EXPECT_EQ(alone, c.want == EndKind::Quiet ? 0 : 1) << "run alone, the statuses stay 0 and 1";
    const int launched = exitStatusFor(got, true);
    switch (c.want) {
      case EndKind::Quiet: EXPECT_EQ(launched, 0); break;
      case EndKind::Unfixable: EXPECT_EQ(launched, kUnfixableExitStatus); break;
      case EndKind::NotReached: EXPECT_EQ(launched, kNotReachedExitStatus); break;
      case EndKind::OpenRefused: EXPECT_EQ(launched, kOpenRefusedExitStatus); break;
      case EndKind::Failed: EXPECT_EQ(launched, 1); break;
    }
    // Every end a launcher gives up on says what to change; an end a retry mends does not.
    const std::string change = whatToChange(c.end, got);
    if (got == EndKind::Unfixable) {
      EXPECT_FALSE(change.empty());
    } else if (got != EndKind::OpenRefused) {
      EXPECT_EQ(change, "");
    }
  }
  // The statuses are none of the ones the client alone ends with (0, 1, 2), nor each other.
  const std::set<int> statuses = {0, 1, 2, kUnfixableExitStatus, kNotReachedExitStatus,
                                  kOpenRefusedExitStatus};
  EXPECT_EQ(statuses.size(), 6u);
}

// What to change names the setting that is wrong.
TEST(EndStatus, WhatToChangeNamesTheSetting) {
  struct Case {
    Error end;
    OpenOutcome open;
    const char* names;
  };
  const Case cases[] = {
      {Error::make("authentication failed"), OpenOutcome::Refused, "--token"},
      {Error::make("client IPv4 outside VexlorTCP subnet"), OpenOutcome::Refused, "--vpn-ipv4"},
      {Error::make("client VPN address already in use"), OpenOutcome::Refused, "--vpn-ipv4"},
      {serverRequiresTLSError(), OpenOutcome::NoAnswer, "add --tls"},
      {notAccepted("TLS: the server's key (sha256 00) does not match the pinned key (sha256 01)"),
       OpenOutcome::NoAnswer, "--tls-pin"},
  };
  for (const Case& c : cases) {
    const std::string change = whatToChange(c.end, classifyEnd(c.end, c.open));
    EXPECT_NE(change.find(c.names), std::string::npos) << c.end.message() << ": " << change;
  }
  EXPECT_EQ(serverRequiresTLSError().message(), "the server requires TLS: add --tls");
}

TEST(EndStatus, AskedForByTheEnvironmentWithOneOnly) {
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
