// The client's command line: every flag of the client, defined once in one table, and the
// checks, in their order, that turn a command line into the ClientOptions that runClient
// runs, or into the line and exit status that end the program instead.
//
// The launcher reads the command line it passes on with the same table, so the two programs
// cannot disagree about which flags take a value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client.h"
#include "internal/common/flags.h"

namespace vx::client {

// Every flag of the client: name, kind, default and help text.
std::span<const FlagDef> clientFlags();

// What a command line asks for: run with `options`, or end at once with `status`. Either
// way `out` goes to standard output first (the usage text for -h, the version) and `err`
// to standard error (a configuration error with its line feed, maybe the usage text).
struct ClientStart {
  std::optional<ClientOptions> options;
  int status = 0;
  std::string out, err;
};

// Reads and checks the arguments (without the program name). Touches nothing but the
// files the flags name (a token file, a TLS CA file).
ClientStart readClientCommandLine(const std::vector<std::string>& args, std::string_view version);

// The values of every occurrence of the client flag `name` in a client command line, read as
// the client reads it (see scanFlagValues).
std::vector<std::string> clientFlagValues(const std::vector<std::string>& args,
                                          std::string_view name);

}  // namespace vx::client
