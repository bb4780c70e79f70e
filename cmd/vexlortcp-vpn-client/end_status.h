// How a session ended, in the terms of a program that starts the client again (the
// launcher): whether a new client with the same settings would end alike, whether OPEN never
// got an answer, whether the server refused OPEN; the exit status that says so when the
// launcher asks for it, and what the user should change.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace vx::client {

// How far OPEN got when the session ended.
enum class OpenOutcome {
  NotSent,   // not yet, or it could not be built
  NoAnswer,  // every attempt failed in transport
  Refused,   // the server answered with an error reply
  Answered,  // with anything else: the session opened, or the answer was malformed
};

enum class EndKind {
  Quiet,        // a stop: a closed descriptor or a closed lane, or no error at all
  Unfixable,    // a new client with the same settings would end the same way
  NotReached,   // OPEN got no answer: the server or the path to it is down
  OpenRefused,  // the server refused OPEN for a reason that a later try may not meet
  Failed,       // any other error (a lost session, say)
};
EndKind classifyEnd(const Error& end, OpenOutcome open);

// True for an error that a new client with the same settings would meet again: the OPEN
// could not be built from the settings, the server refused it for them (the token, the
// addresses, the MTU), the server is not one that the TLS settings accept, or it requires
// TLS and the client has none.
bool restartWouldRepeat(const Error& end);

// What a client without --tls ends with when the server closed its OPEN unanswered and
// completed a TLS handshake (tls_probe.h).
Error serverRequiresTLSError();

// A program that starts the client again after a failure (the launcher) sets this variable
// to "1" in the client's environment to learn how the session ended by the exit status,
// instead of 1: kUnfixableExitStatus, kNotReachedExitStatus or kOpenRefusedExitStatus, and
// before it, on standard error after the "VPN stopped:" line, a line that starts with
// kWhatToChangePrefix where there is something to change. Without it the client ends with
// 0, 1 or 2 only and says nothing more.
inline constexpr const char* kUnfixableExitEnv = "VEXLORTCP_UNFIXABLE_EXIT";
inline constexpr int kUnfixableExitStatus = 3;
inline constexpr int kNotReachedExitStatus = 4;
inline constexpr int kOpenRefusedExitStatus = 5;
inline constexpr std::string_view kWhatToChangePrefix = "what to change: ";

// True when the environment asks for the statuses above (see kUnfixableExitEnv).
bool unfixableStatusAsked();

// The exit status of a client whose session ended so: 0 for a quiet end; else the status of
// its kind when asked for, 1 otherwise (and for Failed).
int exitStatusFor(EndKind kind, bool asked);

// What to change for an end that a retry does not mend (the flag to give or correct), or
// empty when the client has nothing to suggest.
std::string whatToChange(const Error& end, EndKind kind);

}  // namespace vx::client
