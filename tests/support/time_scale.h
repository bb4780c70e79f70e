// Timing bounds of tests under an emulator. Under qemu-user every test process starts by
// translating its code, and the first run of a path can take tens of milliseconds more than
// natively; the emulated stages of the suite set VEXLOR_TIME_SCALE (a factor of at least 1)
// and the windows that wait for something to happen are stretched by it. Unset, it is 1:
// a native run keeps its own bounds.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vx::test {

inline double timeScale() {
  static const double scale = [] {
    const char* v = std::getenv("VEXLOR_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    return (end != v && f >= 1.0 && f <= 1000.0) ? f : 1.0;
  }();
  return scale;
}

// d times the scale, in d's own unit.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
      std::chrono::duration<double, Period>(static_cast<double>(d.count()) * timeScale()));
}

}  // namespace vx::test
