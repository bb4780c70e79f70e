// An Asio stream whose every read and write is scripted, for the frame codec's tests and
// fuzzers, where a real socket could not be made to cut its bytes exactly so: reads hand out
// chunks in order, each with the error that comes with its last bytes, at most readLimit()
// bytes a read; writes collect what they take, at most writeChunk (or writeLimit()) bytes a
// call, and can be made to fail or stall. Completions are posted to the io_context, as a
// socket's would be. Header only: it needs nothing but Asio.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace vx::testing {

class ScriptedStream {
 public:
  struct Chunk {
    std::vector<uint8_t> data;
    std::error_code ec;  // reported with the chunk's last bytes (or alone, for an empty chunk)
  };
  using executor_type = asio::any_io_executor;

  explicit ScriptedStream(asio::io_context& io) : ex_(io.get_executor()) {}
  executor_type get_executor() const { return ex_; }

  // Reads: one read never takes from two chunks.
  std::deque<Chunk> reads;
  std::error_code end = asio::error::eof;  // what every read reports once `reads` is empty
  std::function<size_t()> readLimit;       // the most bytes the next read returns; null: no bound
  int readCalls = 0;
  size_t consumed = 0;  // bytes read so far

  // Writes.
  size_t writeChunk = SIZE_MAX;        // most bytes one write accepts
  std::function<size_t()> writeLimit;  // the same, asked anew at each write; null: writeChunk
  size_t failAt = SIZE_MAX;            // writes fail once this many bytes are written
  std::error_code failEc = asio::error::broken_pipe;
  bool stallWrites = false;  // writes accept nothing and report no error
  std::vector<uint8_t> written;
  int writeCalls = 0;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          ++readCalls;
          std::error_code ec = end;
          size_t n = 0;
          if (!reads.empty()) {
            Chunk& c = reads.front();
            size_t want = std::min(asio::buffer_size(bufs), c.data.size() - readAt_);
            if (readLimit) want = std::min(want, readLimit());
            n = asio::buffer_copy(bufs, asio::buffer(c.data.data() + readAt_, want));
            readAt_ += n;
            consumed += n;
            ec = {};
            if (readAt_ == c.data.size()) {
              ec = c.ec;
              reads.pop_front();
              readAt_ = 0;
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          ++writeCalls;
          if (written.size() >= failAt) return complete(std::move(handler), failEc, 0);
          if (stallWrites) return complete(std::move(handler), std::error_code(), 0);
          const size_t most = writeLimit ? writeLimit() : writeChunk;
          const size_t n = std::min({asio::buffer_size(bufs), most, failAt - written.size()});
          const size_t old = written.size();
          written.resize(old + n);
          asio::buffer_copy(asio::buffer(written.data() + old, n), bufs);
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
  size_t readAt_ = 0;  // how far the front chunk has been read
};

}  // namespace vx::testing
