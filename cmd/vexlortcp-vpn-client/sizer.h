// adaptiveSizer: how many data bytes one record may carry (one PUSH fragment on the upload
// side, the largest piece one PULL asks for on the download side). Halved after a transport
// failure, grown by a quarter after a run of full-size successes.
//
// Only its pump changes a sizer, from the pump's own thread; the supervisor reads Current()
// from another thread for its STATS line, so the current size is an atomic of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vx::client {

class adaptiveSizer {
 public:
  // current must lie in min..max; growAfter >= 1 (newVPNClient clamps its inputs).
  adaptiveSizer(std::string name, int64_t current, int64_t min, int64_t max, int64_t growAfter,
                bool log);
  adaptiveSizer(adaptiveSizer&& o) noexcept;
  adaptiveSizer& operator=(adaptiveSizer&&) = delete;

  int64_t Current() const { return current_.load(std::memory_order_relaxed); }
  // A transaction carrying `record` bytes failed in transport.
  void Failure(int64_t record);
  // A transaction succeeded; full when its record was as large as Current() had said.
  void Success(bool full);

  // After OPEN: no record may exceed the server's chunk limit. max and current come down to
  // it (even below min); min stays. Prints nothing.
  void lowerTo(int64_t limit);

  const std::string& name() const { return name_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int64_t successes() const { return successes_; }
  int64_t growAfter() const { return growAfter_; }

 private:
  std::string name_;
  std::atomic<int64_t> current_;
  int64_t min_;
  int64_t max_;
  int64_t successes_ = 0;
  int64_t growAfter_;
  bool log_;
};

}  // namespace vx::client
