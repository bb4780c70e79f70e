// Duration text. The input is read two ways:
//   - as text: parseDuration must agree with an independent reading of the syntax (sign,
//     terms of number and unit, exact truncation of fractions, the int64 range, and which
//     of the three errors comes first), and every parsed value must print as text that
//     parses back to the same value and prints the same again;
//   - its first 8 bytes as a count of nanoseconds: formatDuration of any int64, INT64_MIN
//     included, parses back to that count, and has the printed form's shape.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/common/duration.h"
#include "internal/common/quote.h"

using namespace vx;

namespace {

using U128 = unsigned __int128;
constexpr U128 kLimit = U128(1) << 63;  // largest magnitude: that of INT64_MIN

bool digit(char c) { return c >= '0' && c <= '9'; }

U128 unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return U128(60) * 1000000000;
  if (u == "h") return U128(3600) * 1000000000;
  return 0;
}

// floor(0.<frac> * unit), exactly.
U128 fractionNanos(std::string_view frac, U128 unit) {
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  if (frac.size() <= 25) {  // 10^25 * 3.6e12 still fits in 128 bits
    U128 num = 0, den = 1;
    for (char c : frac) {
      num = num * 10 + U128(c - '0');
      den *= 10;
    }
    return num * unit / den;
  }
  // Longer fractions: multiply the decimal digits by the unit from the last one up; what
  // carries out of the top digit is the whole part of the product.
  U128 carry = 0;
  for (size_t i = frac.size(); i > 0; --i) carry = (U128(frac[i - 1] - '0') * unit + carry) / 10;
  return carry;
}

struct Reference {
  enum Verdict { Ok, Invalid, MissingUnit, UnknownUnit } verdict = Ok;
  int64_t value = 0;
  std::string unit;  // for UnknownUnit
};

Reference reference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return {Reference::Invalid};
  U128 total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return {Reference::Invalid};
    size_t i = 0;
    U128 whole = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      whole = whole * 10 + U128(s[i] - '0');
      if (whole > kLimit) return {Reference::Invalid};  // never fits, whatever follows
    }
    const bool haveWhole = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && digit(s[i])) ++i;
      frac = s.substr(start, i - start);
    }
    if (!haveWhole && frac.empty()) return {Reference::Invalid};
    s.remove_prefix(i);
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    if (n == 0) return {Reference::MissingUnit};
    const std::string_view unitText = s.substr(0, n);
    s.remove_prefix(n);
    const U128 unit = unitNanos(unitText);
    if (unit == 0) return {Reference::UnknownUnit, 0, std::string(unitText)};
    total += whole * unit + fractionNanos(frac, unit);  // whole*unit < 2^110: no overflow
    if (total > kLimit) return {Reference::Invalid};
  }
  if (!neg && total == kLimit) return {Reference::Invalid};
  return {Reference::Ok, neg ? int64_t(0 - uint64_t(total)) : int64_t(uint64_t(total))};
}

void checkText(std::string_view text) {
  const Result<Duration> r = parseDuration(text);
  const Reference want = reference(text);
  switch (want.verdict) {
    case Reference::Ok:
      FUZZ_CHECK_MSG(r.ok(), r.error().message());
      FUZZ_CHECK_MSG(r->count() == want.value,
                     quote(text) + " -> " + std::to_string(r->count()) + ", want " +
                         std::to_string(want.value));
      break;
    case Reference::Invalid:
      FUZZ_CHECK_MSG(!r && r.error().message() == "time: invalid duration " + quote(text),
                     r ? std::to_string(r->count()) : r.error().message());
      break;
    case Reference::MissingUnit:
      FUZZ_CHECK_MSG(!r && r.error().message() == "time: missing unit in duration " + quote(text),
                     r ? std::to_string(r->count()) : r.error().message());
      break;
    case Reference::UnknownUnit:
      FUZZ_CHECK_MSG(!r && r.error().message() == "time: unknown unit " + quote(want.unit) +
                                                      " in duration " + quote(text),
                     r ? std::to_string(r->count()) : r.error().message());
      break;
  }
}

// The printed form: "0s"; below one second a number (fraction without trailing zeros) and
// ns, µs or ms; otherwise [<h>h][<m>m]<s>[.<frac>]s with minutes and seconds below 60 and
// minutes written once hours are.
void checkShape(const std::string& text, int64_t ns) {
  std::string_view s = text;
  if (ns == 0) {
    FUZZ_CHECK(s == "0s");
    return;
  }
  FUZZ_CHECK_MSG((ns < 0) == (!s.empty() && s[0] == '-'), text);
  if (ns < 0) s.remove_prefix(1);
  auto number = [&](bool fraction) {
    size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    FUZZ_CHECK_MSG(i > 0 && (i == 1 || s[0] != '0'), text);  // no leading zeros
    if (fraction && i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && digit(s[i])) ++i;
      FUZZ_CHECK_MSG(i > start && s[i - 1] != '0', text);  // no trailing zeros
    }
    std::string_view n = s.substr(0, i);
    s.remove_prefix(i);
    return n;
  };
  const uint64_t mag = ns < 0 ? 0 - uint64_t(ns) : uint64_t(ns);
  if (mag < 1000000000) {
    number(true);
    const char* unit = mag < 1000 ? "ns" : mag < 1000000 ? "\u00b5s" : "ms";
    FUZZ_CHECK_MSG(s == unit, text);
    return;
  }
  const bool hours = mag >= uint64_t(3600) * 1000000000;
  const bool minutes = mag >= uint64_t(60) * 1000000000;
  if (hours) {
    number(false);
    FUZZ_CHECK_MSG(!s.empty() && s[0] == 'h', text);
    s.remove_prefix(1);
  }
  if (minutes) {
    const std::string_view m = number(false);
    FUZZ_CHECK_MSG(!hours || std::stoi(std::string(m)) < 60, text);
    FUZZ_CHECK_MSG(!s.empty() && s[0] == 'm', text);
    s.remove_prefix(1);
  }
  const std::string_view sec = number(true);
  FUZZ_CHECK_MSG(!minutes || std::stoi(std::string(sec.substr(0, sec.find('.')))) < 60, text);
  FUZZ_CHECK_MSG(s == "s", text);
}

void checkCount(int64_t ns) {
  const std::string text = formatDuration(Duration(ns));
  const Result<Duration> back = parseDuration(text);
  FUZZ_CHECK_MSG(back.ok() && back->count() == ns,
                 std::to_string(ns) + " -> " + text + " -> " +
                     (back ? std::to_string(back->count()) : back.error().message()));
  checkShape(text, ns);
  if (ns != 0 && ns != std::numeric_limits<int64_t>::min()) {
    FUZZ_CHECK(formatDuration(Duration(-ns)) ==
               (ns > 0 ? "-" + text : text.substr(1)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text);
  if (Result<Duration> d = parseDuration(text)) {
    const std::string printed = formatDuration(*d);
    checkCount(d->count());
    FUZZ_CHECK(formatDuration(parseDuration(printed).value()) == printed);
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    checkCount(ns);
  }
  return 0;
}
