#include "internal/common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

struct QuoteCase {
  std::string in;
  const char* out;
};

TEST(Quote, Table) {
  using namespace std::string_literals;
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"UP", R"("UP")"},
      {"\x00\xff"s, R"("\x00\xff")"},
      {"OK", R"("OK")"},
      {" ~", R"(" ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"\x00"s, R"("\x00")"},
      // Valid UTF-8 that prints stays as it is.
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"\u00b5s", "\"\u00b5s\""},
      {"\u4e16\u754c", "\"\u4e16\u754c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // the replacement character itself is printable
      {"\U000E0100", "\"\U000E0100\""},  // variation selector
      // Valid but not printable: \u or \U with lower-case hex.
      {"\u0080", R"("\u0080")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u1680", R"("\u1680")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202f", R"("\u202f")"},
      {"\u2060", R"("\u2060")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ufff9", R"("\ufff9")"},
      {"\ue000", R"("\ue000")"},
      {"\uf8ff", R"("\uf8ff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\U0001fffe", R"("\U0001fffe")"},
      {"\U000e0001", R"("\U000e0001")"},   // language tag
      {"\U00050000", R"("\U00050000")"},   // plane 5: nothing assigned
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000f0000", R"("\U000f0000")"},   // private use plane
      // Not valid UTF-8: every offending byte on its own.
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong '/'
      {"\xc1\xbf", R"("\xc1\xbf")"},              // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate U+D800
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},              // truncated at the end
      {"\xe4\xb8x", R"("\xe4\xb8x")"},            // truncated in the middle
      {"\xc3" "\xa9\xa9", "\"\u00e9\\xa9\""},     // a valid character, then a stray byte
      {"a\xffz\u00e9\n", "\"a\\xffz\u00e9\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

// The quoted text holds only printable ASCII when every input byte is escaped, so it is safe
// to put into a log line whatever bytes arrived.
TEST(Quote, EveryByteAloneComesOutAsPrintableAscii) {
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string out = quote(in);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), '"');
    EXPECT_EQ(out.back(), '"');
    for (char c : out) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << b << " gave " << out;
    }
  }
}

}  // namespace
}  // namespace vx
