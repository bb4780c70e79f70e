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
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "duration.h"
#include "error.h"

namespace vx {

enum class FlagKind { Bool, Text, Int, Duration };

// One flag, defined in one place: its name, its kind (the type of its default), its default
// and its help text. A program keeps its flags in one table of these, from which its parser,
// its usage text and anyone else who reads its command line are made.
struct FlagDef {
  std::string name;
  std::variant<bool, std::string, int64_t, Duration> def;  // in FlagKind's order
  std::string help;
  bool secret = false;  // a text whose value is never shown; its default is empty

  FlagKind kind() const { return static_cast<FlagKind>(def.index()); }
};
FlagDef boolFlag(std::string name, bool def, std::string help);
FlagDef textFlag(std::string name, std::string def, std::string help);
FlagDef intFlag(std::string name, int64_t def, std::string help);
FlagDef durationFlag(std::string name, Duration def, std::string help);
FlagDef secretFlag(std::string name, std::string help);

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  // Each returns a pointer to storage owned by the FlagSet, holding the default until parsed.
  // Defining a name a second time replaces the earlier flag: the earlier pointer stays valid
  // but no longer receives values, and only the later flag appears in the usage text.
  std::string* addString(std::string name, std::string def, std::string help);
  int64_t* addInt(std::string name, int64_t def, std::string help);
  bool* addBool(std::string name, bool def, std::string help);
  Duration* addDuration(std::string name, Duration def, std::string help);
  // A text flag whose value is a secret: its default is never shown in the usage text.
  std::string* addSecret(std::string name, std::string help);
  // Defines the flags of a table.
  void define(std::span<const FlagDef> defs);

  // The value of a flag defined before, as parsed (or its default). Asking for a name that
  // was never defined, or as another kind, is a bug in the caller: the program aborts.
  const std::string& text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  Duration duration(std::string_view name) const;
  // Every value the flag was given, in order (for a flag that may be repeated; the value
  // above is the last one). A boolean given alone counts as "true".
  std::vector<std::string> occurrences(std::string_view name) const;

  // Parses args (without the program name). On success the values are stored.
  // Returns the error message (e.g. "flag provided but not defined: -x") or, for -h/-help,
  // an error of the text "flag: help requested".
  Error parse(const std::vector<std::string>& args);

  // Parse, and on failure print as described above and exit (2, or 0 for help).
  void parseOrExit(int argc, char** argv);

  // True when the flag was given on the command line.
  bool isSet(std::string_view name) const;

  // Layout: "Usage of <program>:\n" then, by name, "  -name type\n    \thelp (default X)\n".
  std::string usage() const;

  // Remaining arguments after the flags stopped.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag;
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  const Flag& defined(std::string_view name, FlagKind kind) const;
  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// True for the error that parse returns for -h / -help / --help.
bool isHelpRequest(const Error& err);

// The values of every occurrence of flag `name` in a command line of the flags in `defs`,
// read without parsing it: one or two dashes, the value after "=" or as the next argument,
// except for the boolean flags of the table, which take no separate value ("true" when
// alone). Scanning stops at "--" or at the first argument that is not a flag. Flags not in
// the table count as taking a value. For reading the command line of another program of
// this system.
std::vector<std::string> scanFlagValues(const std::vector<std::string>& args, std::string_view name,
                                        std::span<const FlagDef> defs);

// The integer syntax of the flags: optional sign, then "0x", "0o", "0b" (any case) or a
// leading "0" (octal) selects the base, else decimal; underscores may separate digits only
// when the base comes from such a prefix ("0x_1F", "0_7"; not "1_000", "0x__1", "0x1_").
// Errors: "parse error" for bad syntax, "value out of range" for a well-formed number
// outside int64.
Result<int64_t> parseInt64(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> parseBool(std::string_view text);

}  // namespace vx
