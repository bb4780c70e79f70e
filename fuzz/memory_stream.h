// An in-memory Asio stream for the frame fuzzers: reads hand out the fuzz input in chunks
// of varying size and end with a chosen error; writes collect bytes, accepting a varying
// number per call. Completions are posted to the io_context, as a socket's would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include <asio.hpp>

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

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // `end` is reported once the input is used up (and on every read after that); with
  // `endWithLastBytes` it already comes with the read that returns the last input bytes.
  MemoryStream(asio::io_context& io, std::span<const uint8_t> input, uint8_t chunkSeed,
               std::error_code end, bool endWithLastBytes)
      : ex_(io.get_executor()),
        input_(input),
        readPlan_(chunkSeed),
        writePlan_(uint8_t(chunkSeed * 7 + 3)),
        end_(end),
        endWithLastBytes_(endWithLastBytes) {}

  executor_type get_executor() const { return ex_; }

  size_t consumed() const { return pos_; }
  const std::vector<uint8_t>& written() const { return written_; }
  void clearWritten() { written_.clear(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          std::error_code ec;
          size_t n = 0;
          if (pos_ >= input_.size()) {
            ec = end_;
          } else {
            size_t want = std::min(asio::buffer_size(bufs), readPlan_.next());
            want = std::min(want, input_.size() - pos_);
            n = asio::buffer_copy(bufs, asio::buffer(input_.data() + pos_, want));
            pos_ += n;
            if (pos_ == input_.size() && endWithLastBytes_) ec = end_;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          const size_t n = std::min(asio::buffer_size(bufs), writePlan_.next());
          const size_t old = written_.size();
          written_.resize(old + n);
          asio::buffer_copy(asio::buffer(written_.data() + old, n), bufs);
          complete(std::move(handler), std::error_code(), n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler&& h, std::error_code ec, size_t n) {
    auto ex = asio::get_associated_executor(h, ex_);
    asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  ChunkPlan readPlan_;
  ChunkPlan writePlan_;
  std::error_code end_;
  bool endWithLastBytes_;
  std::vector<uint8_t> written_;
};

}  // namespace vx::fuzz
