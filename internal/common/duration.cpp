#include "internal/common/duration.h"

#include <cstdint>
#include <limits>

#include "internal/common/quote.h"

namespace vx {

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMinInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Decimal digits of v, most significant first.
void appendUint(std::string& out, uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Whole units of `value` (counted in units of 10^-prec), then the fraction with its trailing
// zeros dropped: (1500, 3) -> "1.5", (100000, 3) -> "100".
void appendFixed(std::string& out, uint64_t value, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  appendUint(out, value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return;
  char digits[20];
  int n = prec;
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

std::string formatDuration(Duration d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  // Work on the magnitude as unsigned so that INT64_MIN needs no special case.
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = ~u + 1;

  std::string out;
  if (neg) out.push_back('-');
  if (u < kSecond) {
    if (u < 1'000) {
      appendUint(out, u);
      out += "ns";
    } else if (u < 1'000'000) {
      appendFixed(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secondsNs = u % (60 * kSecond);
  uint64_t minutes = u / (60 * kSecond);
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours > 0) {
    appendUint(out, hours);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    appendUint(out, minutes);
    out.push_back('m');
  }
  appendFixed(out, secondsNs, 9);
  out.push_back('s');
  return out;
}

namespace {

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalidDuration(std::string_view orig) {
  return Error::make("time: invalid duration " + quote(orig));
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);

  uint64_t total = 0;  // magnitude in nanoseconds, at most 2^63
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    // Whole part; anything above 2^63 can never fit.
    size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kMinInt64Magnitude - digit) / 10) return invalidDuration(orig);
      whole = whole * 10 + digit;
    }
    const bool haveWhole = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (!haveWhole && fraction.empty()) return invalidDuration(orig);  // ".s", "-."
    s.remove_prefix(i);

    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return Error::make("time: missing unit in duration " + quote(orig));
    const std::string_view unitText = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Error::make("time: unknown unit " + quote(unitText) + " in duration " +
                         quote(orig));
    }

    if (whole > kMinInt64Magnitude / unit) return invalidDuration(orig);
    uint64_t term = whole * unit;
    // The fraction's share, exactly and truncated to whole nanoseconds: folding the digits
    // in from the last one, floor((d + x) / 10) only ever needs floor(x), so every step stays
    // an integer below `unit` and no digit is lost to rounding.
    uint64_t fracNanos = 0;
    for (size_t k = fraction.size(); k > 0; --k) {
      uint64_t digit = static_cast<uint64_t>(fraction[k - 1] - '0');
      fracNanos = (digit * unit + fracNanos) / 10;
    }
    if (fracNanos > kMinInt64Magnitude - term) return invalidDuration(orig);
    term += fracNanos;
    if (term > kMinInt64Magnitude - total) return invalidDuration(orig);
    total += term;
  }

  if (neg) {
    // total <= 2^63, so the negation always fits.
    return Duration(total == kMinInt64Magnitude ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(total));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return invalidDuration(orig);
  }
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vx
