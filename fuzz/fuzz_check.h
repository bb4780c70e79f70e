// Property checks for the fuzz targets. A failed check prints what broke and aborts, so
// libFuzzer records the input as a crash; NDEBUG builds keep them (unlike assert).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace vx::fuzz {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* expr,
                                     const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, expr);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

// Printable form of bytes for failure messages.
inline std::string hex(std::span<const uint8_t> b, size_t max = 64) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  if (b.size() > max) s += "...";
  return s;
}
inline std::string hex(std::string_view s, size_t max = 64) {
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
             max);
}

inline bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace vx::fuzz

#define FUZZ_CHECK(cond)                                                \
  do {                                                                  \
    if (!(cond)) ::vx::fuzz::checkFailed(__FILE__, __LINE__, #cond, {}); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, detail)                                         \
  do {                                                                       \
    if (!(cond)) ::vx::fuzz::checkFailed(__FILE__, __LINE__, #cond, detail); \
  } while (0)
