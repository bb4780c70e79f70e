// The frame fuzzers' stream: the scripted stream of the tests, its reads handing out the
// fuzz input in chunks of varying size and ending with a chosen error, its writes accepting
// a varying number of bytes per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <asio.hpp>

#include "tests/support/scripted_stream.h"

namespace vx::fuzz {

// Chunk sizes from a one-byte seed: the low bits pick the largest chunk (1 byte at a time up
// to everything at once), the seed drives a small xorshift for the sizes in between.
class ChunkPlan {
 public:
  explicit ChunkPlan(uint8_t seed) : state_(0x9E3779B9u ^ (uint32_t(seed) * 0x01000193u)) {
    static constexpr size_t kMax[8] = {1, 2, 3, 7, 13, 64, 4096, SIZE_MAX};
    max_ = kMax[seed & 7];
  }
  size_t next() {
    if (max_ == SIZE_MAX) return SIZE_MAX;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_;
  }

 private:
  uint32_t state_;
  size_t max_;
};

// The fuzz input as a scripted stream: reads hand it out in chunks of the plan's sizes and
// end with `end` (with the last bytes already, when `endWithLastBytes`); writes take the
// sizes of a second plan.
inline void scriptInput(testing::ScriptedStream& s, std::span<const uint8_t> input,
                        uint8_t chunkSeed, std::error_code end, bool endWithLastBytes) {
  s.reads.clear();
  if (!input.empty()) {
    s.reads.push_back({std::vector<uint8_t>(input.begin(), input.end()),
                       endWithLastBytes ? end : std::error_code()});
  }
  s.end = end;
  s.readLimit = [plan = ChunkPlan(chunkSeed)]() mutable { return plan.next(); };
  s.writeLimit = [plan = ChunkPlan(uint8_t(chunkSeed * 7 + 3))]() mutable { return plan.next(); };
}

}  // namespace vx::fuzz
