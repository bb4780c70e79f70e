#include "internal/common/quote.h"

#include <cstdint>

namespace vx {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

// Code points at or above U+00A0 that are not printed as they are. The table holds the
// space separators other than U+0020, the format characters, surrogates and private use
// areas; noncharacters and the planes without assigned characters are handled in
// isPrintable. Unassigned code points inside planes 0 to 3 count as printable: carrying the
// full character database is not worth its size for quoting diagnostic text.
constexpr Range kNonPrintable[] = {
    {0x00A0, 0x00A0},    // no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},    // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},    // medium mathematical space, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0xD800, 0xDFFF},    // surrogates (never decoded from valid UTF-8)
    {0xE000, 0xF8FF},    // private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFF0, 0xFFFB},    // unassigned, interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
};

bool isPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA0) return false;                   // C1 controls
  if ((cp & 0xFFFE) == 0xFFFE) return false;     // U+xxFFFE / U+xxFFFF in every plane
  if (cp >= 0x40000) {
    // Planes 4 to 13 hold nothing; plane 14 holds tags (format characters) and the
    // variation selectors, of which only the selectors print; 15 and 16 are private use.
    return cp >= 0xE0100 && cp <= 0xE01EF;
  }
  for (const Range& r : kNonPrintable) {
    if (cp < r.lo) break;  // the table is sorted
    if (cp <= r.hi) return false;
  }
  return true;
}

// Decodes one strictly valid UTF-8 sequence at the front of s: no overlong forms, no
// surrogates, nothing above U+10FFFF. Returns its length, or 0 when the first byte does not
// start a valid sequence.
size_t decodeUtf8(std::string_view s, uint32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (uint32_t{b0} & 0x1F) << 6 | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 needs A0..BF (else overlong), ED needs 80..9F (else a surrogate).
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;
    if (b0 == 0xED && byte(1) > 0x9F) return 0;
    cp = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 needs 90..BF (else overlong), F4 needs 80..8F (else above U+10FFFF).
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;
    cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{byte(1)} & 0x3F) << 12 |
         (uint32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
    return 4;
  }
  return 0;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(bytes, cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(bytes[0]), 2);
      bytes.remove_prefix(1);
      continue;
    }
    const std::string_view seq = bytes.substr(0, len);
    bytes.remove_prefix(len);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(cp)) {
      out.append(seq);
    } else if (cp < 0x80) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vx
