// The command-line flag parser and its integer and boolean syntax. The first byte picks:
//   0  raw arguments split from the input at NUL bytes; parse must return (never exit) and,
//      when it succeeds, leave the arguments after the flags as they were and store values
//      that, written back as flags, parse to the same values;
//   1  a generated command line whose outcome is known: values stored, flags marked set,
//      the first bad argument reported by name, the rest left over;
//   2  parseInt64 and parseBool against an independent reading of their syntax, and every
//      int64 written in each base parsing back to itself.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "internal/common/duration.h"
#include "internal/common/flags.h"
#include "internal/common/quote.h"

using namespace vx;

namespace {

struct Flags {
  FlagSet set{"fuzz"};
  std::string* name = set.addString("name", "dflt", "a text");
  int64_t* count = set.addInt("count", 7, "an integer");
  bool* verbose = set.addBool("verbose", false, "a switch, off by default");
  bool* nat = set.addBool("nat", true, "a switch, on by default");
  Duration* wait = set.addDuration("wait", std::chrono::milliseconds(100), "a duration");
  std::string* token = set.addSecret("token", "a secret");
};

// The stored values, written back as flags, must parse to the same values.
void checkValuesRoundTrip(const Flags& f) {
  Flags g;
  const std::vector<std::string> args = {
      "--name=" + *f.name,
      "-count=" + std::to_string(*f.count),
      std::string("--verbose=") + (*f.verbose ? "true" : "false"),
      std::string("-nat=") + (*f.nat ? "1" : "0"),
      "--wait=" + formatDuration(*f.wait),
      "--token",
      *f.token,
  };
  Error e = g.set.parse(args);
  FUZZ_CHECK_MSG(!e, e.message());
  FUZZ_CHECK(*g.name == *f.name && *g.count == *f.count && *g.verbose == *f.verbose &&
             *g.nat == *f.nat && *g.wait == *f.wait && *g.token == *f.token);
  FUZZ_CHECK(g.set.rest().empty());
}

void fuzzRaw(std::string_view input) {
  std::vector<std::string> args;
  size_t start = 0;
  while (args.size() < 64) {
    size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  Flags f;
  Error e = f.set.parse(args);
  if (e) {
    FUZZ_CHECK(!e.message().empty());
    return;
  }
  const auto& rest = f.set.rest();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - ptrdiff_t(rest.size())));
  if (!rest.empty()) {
    // Parsing stopped at a non-flag, or right after "--".
    const std::string& stop = rest.front();
    const size_t at = args.size() - rest.size();
    const bool afterDashes = at > 0 && args[at - 1] == "--";
    FUZZ_CHECK(afterDashes || stop.size() < 2 || stop[0] != '-');
  }
  checkValuesRoundTrip(f);
}

// ---- generated command lines ----

enum FlagId { kName, kCount, kVerbose, kNat, kWait, kToken, kFlagCount };
constexpr const char* kNames[kFlagCount] = {"name", "count", "verbose", "nat", "wait", "token"};

std::string pickValue(FuzzedDataProvider& in, FlagId id) {
  static constexpr const char* kBools[] = {"1", "0", "t", "f", "T", "F", "true", "false",
                                           "TRUE", "FALSE", "True", "False", "yes", ""};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      if (id == kVerbose || id == kNat) return in.PickValueInArray(kBools);
      if (id == kCount) return std::to_string(in.ConsumeIntegral<int64_t>());
      if (id == kWait) return formatDuration(Duration(in.ConsumeIntegral<int64_t>()));
      [[fallthrough]];
    default:
      return in.ConsumeRandomLengthString(24);
  }
}

struct Model {
  std::string name = "dflt";
  int64_t count = 7;
  bool verbose = false, nat = true;
  Duration wait = std::chrono::milliseconds(100);
  std::string token;
  bool given[kFlagCount] = {};
};

// Stores a value in the model; false when the value does not parse.
bool store(Model& m, FlagId id, const std::string& value) {
  switch (id) {
    case kName: m.name = value; break;
    case kToken: m.token = value; break;
    case kCount: {
      Result<int64_t> v = parseInt64(value);
      if (!v) return false;
      m.count = *v;
      break;
    }
    case kWait: {
      Result<Duration> v = parseDuration(value);
      if (!v) return false;
      m.wait = *v;
      break;
    }
    case kVerbose:
    case kNat: {
      Result<bool> v = parseBool(value);
      if (!v) return false;
      (id == kVerbose ? m.verbose : m.nat) = *v;
      break;
    }
    default: break;
  }
  m.given[id] = true;
  return true;
}

void fuzzGenerated(FuzzedDataProvider& in) {
  std::vector<std::string> args;
  Model m;
  std::optional<std::string> failure;  // the text the error must mention
  bool help = false;
  size_t restFrom = SIZE_MAX;

  const int items = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < items && !failure && !help && restFrom == SIZE_MAX; ++i) {
    const std::string dashes = in.ConsumeBool() ? "--" : "-";
    const int kind = in.ConsumeIntegralInRange<int>(0, 9);
    if (kind < kFlagCount) {
      const FlagId id = FlagId(kind);
      const std::string flag = dashes + kNames[id];
      const bool isBool = id == kVerbose || id == kNat;
      const int form = in.ConsumeIntegralInRange<int>(0, 2);
      if (isBool && form == 0) {  // alone: true
        args.push_back(flag);
        store(m, id, "true");
      } else if (form == 2 && !isBool) {  // value in the next argument, whatever it is
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {  // ... or missing
          args.push_back(flag);
          failure = kNames[id];
          break;
        }
        const std::string v = pickValue(in, id);
        args.push_back(flag);
        args.push_back(v);
        if (!store(m, id, v)) failure = quote(v);
      } else {
        const std::string v = pickValue(in, id);
        args.push_back(flag + "=" + v);
        if (!store(m, id, v)) failure = quote(v);
      }
    } else if (kind == 6) {
      args.push_back(dashes + "undefined" + (in.ConsumeBool() ? "=1" : ""));
      failure = "undefined";
    } else if (kind == 7) {
      args.push_back(dashes + (in.ConsumeBool() ? "h" : "help"));
      help = true;
    } else if (kind == 8) {
      args.push_back("--");
      restFrom = args.size();
    } else {
      // A non-flag: empty, a lone dash, or anything not starting with a dash.
      std::string s = in.ConsumeRandomLengthString(8);
      if (!s.empty() && s[0] == '-') s = s.size() == 1 ? "-" : "x" + s;
      restFrom = args.size();
      args.push_back(s);
    }
  }
  if (restFrom != SIZE_MAX) {
    const int extra = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < extra; ++i) args.push_back(in.ConsumeRandomLengthString(12));
  }

  Flags f;
  Error e = f.set.parse(args);
  if (help) {
    FUZZ_CHECK_MSG(isHelpRequest(e), e.message());
    return;
  }
  if (failure) {
    FUZZ_CHECK(e.failed() && !isHelpRequest(e));
    FUZZ_CHECK_MSG(e.message().find(*failure) != std::string::npos,
                   e.message() + " does not name " + *failure);
    return;
  }
  FUZZ_CHECK_MSG(!e, e.message());
  FUZZ_CHECK(*f.name == m.name && *f.count == m.count && *f.verbose == m.verbose &&
             *f.nat == m.nat && *f.wait == m.wait && *f.token == m.token);
  for (int id = 0; id < kFlagCount; ++id) {
    FUZZ_CHECK_MSG(f.set.isSet(kNames[id]) == m.given[id], kNames[id]);
  }
  const std::vector<std::string> rest(
      args.begin() + ptrdiff_t(restFrom == SIZE_MAX ? args.size() : restFrom), args.end());
  FUZZ_CHECK(f.set.rest() == rest);
}

// ---- integers and booleans ----

// The integer syntax read independently: sign, base prefix, digits with single underscores
// between them (only after a prefix), the value by std::from_chars.
// nullopt: "parse error"; otherwise the value, or nullopt inside for "value out of range".
std::optional<std::optional<int64_t>> referenceInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  bool needDigit = false;
  if (s[0] == '0') {
    prefixed = true;
    const char p = s.size() >= 2 ? char(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      needDigit = true;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::string digits;
  char last = '0';  // the prefix counts as a digit
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_') return std::nullopt;
    } else {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'z' ? c - 'a' + 10
              : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                     : 99;
      if (d >= base) return std::nullopt;
      digits.push_back(c);
    }
    last = c;
  }
  if (last == '_' || (needDigit && digits.empty())) return std::nullopt;
  if (digits.empty()) return std::optional<int64_t>(0);  // "0" alone
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  FUZZ_CHECK(ptr == digits.data() + digits.size() || ec != std::errc());
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > limit) return std::optional<int64_t>();
  return std::optional<int64_t>(neg ? int64_t(0 - mag) : int64_t(mag));
}

std::string inBase(uint64_t v, int base, FuzzedDataProvider& in) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdef"[v % unsigned(base)]);
    v /= unsigned(base);
  } while (v != 0);
  // Underscores between digits are allowed after a prefix.
  for (size_t i = s.size() - 1; i > 0; --i) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) s.insert(i, "_");
  }
  return s;
}

void fuzzNumbers(FuzzedDataProvider& in) {
  const int64_t x = in.ConsumeIntegral<int64_t>();
  const bool neg = x < 0;
  const uint64_t mag = neg ? 0 - uint64_t(x) : uint64_t(x);
  const std::string sign = neg ? "-" : in.ConsumeBool() ? "+" : "";
  const std::string forms[] = {
      std::to_string(x),
      sign + "0x" + inBase(mag, 16, in),
      sign + "0X" + inBase(mag, 16, in),
      sign + "0o" + inBase(mag, 8, in),
      sign + "0" + inBase(mag, 8, in),
      sign + "0b" + inBase(mag, 2, in),
  };
  for (const std::string& s : forms) {
    Result<int64_t> r = parseInt64(s);
    FUZZ_CHECK_MSG(r.ok() && *r == x, s + " -> " + (r ? std::to_string(*r) : r.error().message()));
  }

  const std::string text = in.ConsumeRemainingBytesAsString();
  Result<int64_t> r = parseInt64(text);
  const auto want = referenceInt(text);
  if (!want) {
    FUZZ_CHECK_MSG(!r && r.error().message() == "parse error", text);
  } else if (!*want) {
    FUZZ_CHECK_MSG(!r && r.error().message() == "value out of range", text);
  } else {
    FUZZ_CHECK_MSG(r.ok() && *r == **want, text);
  }

  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  Result<bool> b = parseBool(text);
  const bool isTrue = std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue);
  const bool isFalse = std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse);
  FUZZ_CHECK(b.ok() == (isTrue || isFalse));
  if (b) FUZZ_CHECK(*b == isTrue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzzRaw(rest); break;
    case 1: fuzzGenerated(in); break;
    default: fuzzNumbers(in); break;
  }
  return 0;
}
