// Command-line flags. Syntax: one or two leading dashes; the value after "=" or as the next
// argument; a boolean flag alone means true and takes another value only after "=";
// "--" ends the flags; parsing stops at the first argument that is not a flag and the
// arguments after it are ignored. Integers are signed 64-bit in decimal or with 0x, 0o, 0b or a
// leading 0 (octal); durations are in duration text.
//
// An undefined flag or a bad value: the parser's message and the usage text go to standard
// error and the program ends with status 2. -h / -help / --help: the usage text goes to
// standard output and the program ends with status 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "error.h"

namespace vx {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Each returns a pointer to storage owned by the FlagSet, holding the default until parsed.
  std::string* addString(std::string name, std::string def, std::string help);
  int64_t* addInt(std::string name, int64_t def, std::string help);
  bool* addBool(std::string name, bool def, std::string help);
  Duration* addDuration(std::string name, Duration def, std::string help);
  // A text flag whose value is a secret: its default is never shown in the usage text.
  std::string* addSecret(std::string name, std::string help);

  // Parses args (without the program name). On success the values are stored.
  // Returns the error message (e.g. "flag provided but not defined: -x") or, for -h/-help,
  // an error of the text "flag: help requested".
  Error parse(const std::vector<std::string>& args);

  // Parse, and on failure print as described above and exit (2, or 0 for help).
  void parseOrExit(int argc, char** argv);

  // True when the flag was given on the command line.
  bool isSet(std::string_view name) const;

  // "Usage of <program>:\n" followed by every flag, its type, help text and default.
  std::string usage() const;

  // Remaining arguments after the flags stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag;
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// The integer syntax of the flags: strconv-style base prefixes, optional sign, underscores
// between digits only after a base prefix. Errors: "parse error", "value out of range".
Result<int64_t> parseInt64(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> parseBool(std::string_view text);

}  // namespace vx
