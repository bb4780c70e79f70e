// Duration text: the printed form of a duration ("5m0s", "1h0m10s", "2.5s", "100ms",
// "1.5ms", "0s") and its parser, which also accepts signs, several terms ("1h30m"),
// fractions and the units ns, us, µs, μs, ms, s, m, h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace vx {

using Duration = std::chrono::nanoseconds;  // signed 64-bit count of nanoseconds

std::string formatDuration(Duration d);
// Fraction digits finer than a nanosecond are cut off, never rounded. Errors:
// `time: invalid duration "x"` (also for values beyond int64 nanoseconds),
// `time: missing unit in duration "1"`, `time: unknown unit "x" in duration "1x"`
// (the texts quoted as %q).
Result<Duration> parseDuration(std::string_view text);

}  // namespace vx
