// %q quoting. For any bytes the quoted text must be double-quoted, valid UTF-8 without
// control characters (C0, DEL, C1), and must unquote to exactly the input; printable ASCII
// other than '"' and '\' stands as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/common/quote.h"

using namespace vx;

namespace {

// Strict UTF-8 decoding of one sequence; 0 when invalid.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  // The caller must pass i below s.size(). cp is meaningful only when the result is not 0.
  const uint8_t b0 = uint8_t(s[i]);
  size_t n;
  // Smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80 and so is invalid.
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. Testing it here keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const uint8_t b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Encodes in the shortest form, so U+00B5 becomes C2 B5. It does not check for surrogates or
// values above 0x10FFFF; unquote rejects those before calling.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Needs exactly n digits starting at i, and n may be at most 8 for the value to fit 32 bits. "1f"
// gives 1 << 4 | 15 = 31.
std::optional<uint32_t> hexDigits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // lower case only
    v = v << 4 | uint32_t(d);
  }
  return v;
}

// The inverse of %q; nullopt when q is not a well-formed quoted text.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  // From here on, i indexes the body without its outer quotes, so a quote found in the loop is an
  // inner one.
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    if (q[i] == '"') return std::nullopt;  // must have been escaped
    if (q[i] != '\\') {
      out.push_back(q[i++]);
      continue;
    }
    // A lone backslash at the end of the body has nothing to escape, as in the three characters
    // "\".
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = hexDigits(q, i, 2);
        if (!v) return std::nullopt;
        out.push_back(char(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        auto v = hexDigits(q, i, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, *v);
        i += n;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = quote(in);

  // Valid UTF-8 without any control character: safe inside a log line.
  for (size_t i = 0; i < q.size();) {
    uint32_t cp;
    const size_t n = decode(q, i, cp);
    // Checked before cp is used, because decode may leave cp unset when it returns 0. A zero step
    // would also keep i from advancing.
    FUZZ_CHECK_MSG(n != 0, "invalid UTF-8 at " + std::to_string(i) + " in " + vx::fuzz::hex(q));
    // The test is on code points, not bytes: a C1 control such as U+0085 is encoded as C2 85, and
    // the byte 85 alone may be part of an ordinary character.
    FUZZ_CHECK_MSG(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0),
                   "control character in " + vx::fuzz::hex(q));
    i += n;
  }

  // Comparing bytes catches any loss, such as an invalid byte quoted as a replacement character.
  const std::optional<std::string> back = unquote(q);
  FUZZ_CHECK_MSG(back && *back == in, vx::fuzz::hex(in) + " -> " + vx::fuzz::hex(q));

  bool plain = true;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (not below
  // 0x7F). Empty input counts as plain, so its quoted form must be just two quotes.
  for (char c : in) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) FUZZ_CHECK(q == "\"" + std::string(in) + "\"");
  return 0;
}
