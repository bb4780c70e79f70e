// A tunnel's configuration file: `key = value` lines, where each key is the long name of a
// flag of the launcher or of the client without its dashes, so that the file and the
// command line are one vocabulary:
//
//   # home: everything through the tunnel
//   server-host = 198.19.0.2
//   token-file  = /etc/vexlortcp/home.token
//   route-default = true
//   dns = 10.0.0.53 10.0.0.54
//
// Blank lines and lines whose first non-blank is "#" are comments, as is the rest of a line
// from a "#" that follows a blank. Keys are case-insensitive. A key may stand once, but the
// repeatable flags (route, dns) may stand on several lines and take several values on one,
// separated by blanks or commas. This room reads the text and turns it into a command line
// for the launcher's own reader (options.h), remembering which line gave each argument so
// that every error can name its line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/flags.h"

namespace vx::launch {

struct ConfigLine {
  int line = 0;  // 1-based
  std::string key;  // lower case
  std::vector<std::string> values;  // one, or any number for a repeatable key
  bool client = false;  // a flag of the client's table (after "--")
};

struct ConfigProblem {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

struct ParsedConfig {
  std::vector<ConfigLine> lines;
  std::vector<ConfigProblem> problems;  // every problem found, in line order
};

// The keys a file may hold: the launcher's flags and the client's, without those the
// launcher sets for the client (its descriptor, session file) and "version". Keys that are
// in both tables (vpn-ipv4, vpn-ipv6, vpn-mtu) are the launcher's, which passes them on.
struct ConfigVocabulary {
  std::span<const FlagDef> launcher;
  std::span<const FlagDef> client;
  std::vector<std::string> repeatable;  // launcher keys that take several values
  std::vector<std::string> notAllowed;  // client keys the launcher sets itself
};

// Reads the text; every line's key and each of its values is checked as the flag reads it
// (a boolean, an integer, a duration), so that a typo is found with its line however many
// there are.
ParsedConfig parseConfig(std::string_view text, const ConfigVocabulary& vocabulary);

// The command line the file stands for: the launcher's flags, "--", the client's flags,
// each as "--key=value", and for each argument the line it came from (0 for "--").
// The client's "token" is left out of the arguments and returned on its own, so that it
// never stands on a command line.
struct ConfigCommandLine {
  std::vector<std::string> args;
  std::vector<int> lineOf;
  std::optional<std::string> token;
  int tokenLine = 0;
};
ConfigCommandLine configCommandLine(const ParsedConfig& config);

// "PATH:LINE: message", or "PATH: message" for the file as a whole.
std::string formatProblem(const std::string& path, const ConfigProblem& p);

}  // namespace vx::launch
