#include "internal/common/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "internal/common/output.h"
#include "internal/common/quote.h"

namespace vx {

namespace {
constexpr const char kHelpRequested[] = "flag: help requested";
}  // namespace

struct FlagSet::Flag {
  enum class Type { String, Int, Bool, Duration };

  std::string name;
  std::string help;
  Type type = Type::String;
  bool secret = false;    // never show the default
  bool given = false;     // appeared on the command line
  bool replaced = false;  // shadowed by a later definition of the same name
  std::vector<std::string> occurrences;  // every value given, as written

  std::string stringValue, stringDefault;
  int64_t intValue = 0, intDefault = 0;
  bool boolValue = false, boolDefault = false;
  Duration durationValue{0}, durationDefault{0};

  const char* typeName() const {
    switch (type) {
      case Type::String: return "string";
      case Type::Int: return "int";
      case Type::Duration: return "duration";
      case Type::Bool: return "";
    }
    return "";
  }

  // The "(default X)" text, or empty when the default is the type's zero value.
  std::string defaultText() const {
    if (secret) return {};
    switch (type) {
      case Type::String:
        return stringDefault.empty() ? std::string() : quote(stringDefault);
      case Type::Int:
        return intDefault == 0 ? std::string() : std::to_string(intDefault);
      case Type::Bool:
        return boolDefault ? "true" : "";
      case Type::Duration:
        return durationDefault.count() == 0 ? std::string() : formatDuration(durationDefault);
    }
    return {};
  }
};

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
// Defined here because destroying the unique_ptrs needs the complete Flag, which the header only
// declares; the same goes for the moves.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // Replaced flags are skipped, so at most one flag matches a name.
  for (auto& f : flags_) {
    if (!f->replaced && f->name == name) return f.get();
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (!f->replaced && f->name == name) return f.get();
  }
  return nullptr;
}

namespace {

// A template because Flag is private to FlagSet: this free function cannot name it but can deduce
// it from the arguments.
template <class FlagT>
FlagT* addFlag(std::vector<std::unique_ptr<FlagT>>& flags, FlagT* previous, std::string name,
               std::string help, typename FlagT::Type type) {
  // The older flag is marked, not erased, since callers may still hold a pointer into it. Each
  // Flag has its own heap allocation, so growth of the vector moves no value.
  if (previous != nullptr) previous->replaced = true;
  auto f = std::make_unique<FlagT>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = type;
  flags.push_back(std::move(f));
  return flags.back().get();
}

}  // namespace

std::string* FlagSet::addString(std::string name, std::string def, std::string help) {
  Flag* prev = find(name);
  Flag* f = addFlag(flags_, prev, std::move(name), std::move(help), Flag::Type::String);
  f->stringDefault = def;
  f->stringValue = std::move(def);
  return &f->stringValue;
}

int64_t* FlagSet::addInt(std::string name, int64_t def, std::string help) {
  Flag* prev = find(name);
  Flag* f = addFlag(flags_, prev, std::move(name), std::move(help), Flag::Type::Int);
  f->intDefault = f->intValue = def;
  return &f->intValue;
}

bool* FlagSet::addBool(std::string name, bool def, std::string help) {
  Flag* prev = find(name);
  Flag* f = addFlag(flags_, prev, std::move(name), std::move(help), Flag::Type::Bool);
  f->boolDefault = f->boolValue = def;
  return &f->boolValue;
}

Duration* FlagSet::addDuration(std::string name, Duration def, std::string help) {
  Flag* prev = find(name);
  Flag* f = addFlag(flags_, prev, std::move(name), std::move(help), Flag::Type::Duration);
  f->durationDefault = f->durationValue = def;
  return &f->durationValue;
}

std::string* FlagSet::addSecret(std::string name, std::string help) {
  std::string* value = addString(std::move(name), {}, std::move(help));
  // addString has just appended the flag, so it is the last element.
  flags_.back()->secret = true;
  return value;
}

FlagDef boolFlag(std::string name, bool def, std::string help) {
  return FlagDef{std::move(name), def, std::move(help)};
}
FlagDef textFlag(std::string name, std::string def, std::string help) {
  return FlagDef{std::move(name), std::move(def), std::move(help)};
}
FlagDef intFlag(std::string name, int64_t def, std::string help) {
  return FlagDef{std::move(name), def, std::move(help)};
}
FlagDef durationFlag(std::string name, Duration def, std::string help) {
  return FlagDef{std::move(name), def, std::move(help)};
}
FlagDef secretFlag(std::string name, std::string help) {
  return FlagDef{std::move(name), std::string(), std::move(help), true};
}

void FlagSet::define(std::span<const FlagDef> defs) {
  for (const FlagDef& d : defs) {
    switch (d.kind()) {
      case FlagKind::Bool:
        addBool(d.name, std::get<bool>(d.def), d.help);
        break;
      case FlagKind::Text:
        if (d.secret) {
          addSecret(d.name, d.help);
        } else {
          addString(d.name, std::get<std::string>(d.def), d.help);
        }
        break;
      case FlagKind::Int:
        addInt(d.name, std::get<int64_t>(d.def), d.help);
        break;
      case FlagKind::Duration:
        addDuration(d.name, std::get<Duration>(d.def), d.help);
        break;
    }
  }
}

namespace {

FlagKind kindOf(int type) {
  // Flag::Type's order: String, Int, Bool, Duration.
  static constexpr FlagKind kinds[] = {FlagKind::Text, FlagKind::Int, FlagKind::Bool,
                                       FlagKind::Duration};
  return kinds[type];
}

}  // namespace

const FlagSet::Flag& FlagSet::defined(std::string_view name, FlagKind kind) const {
  const Flag* f = find(name);
  if (f == nullptr || kindOf(static_cast<int>(f->type)) != kind) {
    writeStderr(program_ + ": flag -" + std::string(name) +
                " is read as a kind it was not defined with\n");
    std::abort();
  }
  return *f;
}

const std::string& FlagSet::text(std::string_view name) const {
  return defined(name, FlagKind::Text).stringValue;
}
int64_t FlagSet::integer(std::string_view name) const {
  return defined(name, FlagKind::Int).intValue;
}
bool FlagSet::boolean(std::string_view name) const {
  return defined(name, FlagKind::Bool).boolValue;
}
Duration FlagSet::duration(std::string_view name) const {
  return defined(name, FlagKind::Duration).durationValue;
}

std::vector<std::string> FlagSet::occurrences(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr ? f->occurrences : std::vector<std::string>();
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag (or a lone "-")
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::make("bad flag syntax: " + arg);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Error::make(kHelpRequested);
      return Error::make("flag provided but not defined: -" + std::string(name));
    }

    if (flag->type == Flag::Type::Bool) {
      if (hasValue) {
        Result<bool> b = parseBool(value);
        if (!b) {
          return Error::make("invalid boolean value " + quote(value) + " for -" +
                             std::string(name) + ": " + b.error().message());
        }
        flag->boolValue = *b;
      } else {
        flag->boolValue = true;
      }
      flag->given = true;
      flag->occurrences.emplace_back(hasValue ? std::string(value) : std::string("true"));
      continue;
    }

    // Any other flag needs a value: the rest after "=" or the next argument, whatever it
    // looks like.
    if (!hasValue) {
      if (next >= args.size()) {
        return Error::make("flag needs an argument: -" + std::string(name));
      }
      value = args[next++];
    }
    Error bad;
    switch (flag->type) {
      case Flag::Type::String:
        flag->stringValue = std::string(value);
        break;
      case Flag::Type::Int: {
        Result<int64_t> v = parseInt64(value);
        if (v) {
          flag->intValue = *v;
        } else {
          bad = v.error();
        }
        break;
      }
      case Flag::Type::Duration: {
        Result<Duration> v = parseDuration(value);
        if (v) {
          flag->durationValue = *v;
        } else {
          bad = v.error();
        }
        break;
      }
      case Flag::Type::Bool:
        break;  // handled above
    }
    if (bad) {
      return Error::make("invalid value " + quote(value) + " for flag -" + std::string(name) +
                         ": " + bad.message());
    }
    flag->given = true;
    flag->occurrences.emplace_back(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

void FlagSet::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    if (argv[i] != nullptr) args.emplace_back(argv[i]);
  }
  Error err = parse(args);
  if (!err) return;
  if (isHelpRequest(err)) {
    writeStdout(usage());
    std::exit(0);
  }
  writeStderr(err.message() + "\n" + usage());
  std::exit(2);
}

bool FlagSet::isSet(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr && f->given;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    if (!f->replaced) sorted.push_back(f.get());
  }
  // Names are unique once replaced flags are left out, so the order is the same on each run. "tun"
  // sorts before "tun-fd" because it is a prefix of it.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -";
    out += f->name;
    // A boolean has an empty type name, so its line is just the dash and the name.
    if (const char* type = f->typeName(); *type != '\0') {
      out.push_back(' ');
      out += type;
    }
    out += "\n    \t";
    // Continuation lines of a long help text keep the same indentation.
    for (char c : f->help) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (std::string def = f->defaultText(); !def.empty()) {
      out += " (default ";
      out += def;
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

bool isHelpRequest(const Error& err) { return err && err.message() == kHelpRequested; }

std::vector<std::string> scanFlagValues(const std::vector<std::string>& args, std::string_view name,
                                        std::span<const FlagDef> defs) {
  auto isBool = [&defs](std::string_view flag) {
    return std::any_of(defs.begin(), defs.end(), [flag](const FlagDef& d) {
      return d.name == flag && d.kind() == FlagKind::Bool;
    });
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view flag = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!value && isBool(flag)) {
      value = "true";  // a boolean alone is set
    } else if (!value && i + 1 < args.size()) {
      value = args[++i];
    }
    if (flag == name && value) out.emplace_back(*value);
  }
  return out;
}

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used below, so the one d >= base test rejects foreign characters as
  // well as digits too large for the base.
  return 99;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<int64_t> parseInt64(std::string_view text) {
  const Error parseError = Error::make("parse error");
  std::string_view s = text;
  bool neg = false;
  // Just one sign is taken; in "--1" the second dash then fails as a digit.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;

  unsigned base = 10;
  bool prefixed = false;     // the base came from a prefix: underscores may separate digits
  bool needDigit = false;    // "0x", "0o", "0b" need at least one digit after them
  if (s[0] == '0') {
    prefixed = true;
    char p = s.size() >= 2 ? lower(s[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      needDigit = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // "0" alone is zero; "010" is eight
      s.remove_prefix(1);
    }
  }

  // The prefix counts as a digit, so "0x_1F" and "0_7" are fine, while an underscore may
  // never follow another one nor end the number.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  // limit is 2^63 for negative numbers and 2^63 - 1 otherwise, because int64 reaches one further
  // below zero.
  uint64_t magnitude = 0;
  bool overflow = false;
  bool sawDigit = false;
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return parseError;
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return parseError;
    sawDigit = true;
    if (overflow) continue;  // keep checking the syntax; a bad digit later is a parse error
    // The check runs before multiplying, so nothing can wrap. For limit 9223372036854775807 in
    // base 10, a magnitude of 922337203685477580 accepts the digit 7, as (limit - 7) / 10 is that
    // same number, but not 8, where the quotient is one less.
    if (magnitude > (limit - d) / base) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * base + d;
  }
  if (lastUnderscore || (needDigit && !sawDigit)) return parseError;
  if (overflow) return Error::make("value out of range");
  if (neg) {
    // 2^63 does not fit in int64_t, so the minimum is returned directly instead of by negating.
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

Result<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Error::make("parse error");
}

}  // namespace vx
