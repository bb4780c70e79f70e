// A bounded queue of output text in front of one descriptor, drained by a writer thread of
// its own, so that whoever produces a line never waits for the reader at the other end (a
// log collector that is stuck, a pipe nobody reads).
//
// Threads: any number of producers call push(); one writer thread takes everything queued
// under the lock (a swap, no I/O) and writes it with the lock released. The lock is held
// only for that swap and for a push, never across a write. When the queue is full a push
// drops its text and counts it; the next push that finds room first queues a notice with
// the number dropped since the last notice, so a reader sees where the gap is. When no text
// comes, the writer queues that notice itself once it has written everything before it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx {

class LineQueue {
 public:
  struct Limits {
    size_t maxBytes = 1 << 20;  // queued text, not yet written
    size_t maxEntries = 16384;
  };
  // The notice queued after a gap, line feed included; `dropped` is the gap's size.
  using NoticeFn = std::function<std::string(uint64_t dropped)>;

  LineQueue(int fd, Limits limits, NoticeFn notice);
  // Writes what is queued (see flush) and ends the writer.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues the text as one entry (it reaches the descriptor whole, in push order); false
  // when it was dropped because the queue was full. Never blocks on the descriptor.
  bool push(std::string text);

  // Waits until everything accepted so far has been written, or until the writer has made
  // no progress for `stall` (the reader at the other end is stuck: waiting longer would
  // only hang whoever flushes). True when all of it was written.
  bool flush(std::chrono::milliseconds stall);

  // Texts dropped since the start, notices not included.
  uint64_t dropped() const;

 private:
  void writerLoop();
  void writeAll(const std::string& text);

  const int fd_;
  const Limits limits_;
  const NoticeFn notice_;

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the writer: something queued, or stopping
  std::condition_variable progress_;  // flushers: something written
  std::vector<std::string> queued_;
  size_t queuedBytes_ = 0;
  uint64_t pushed_ = 0;       // entries accepted (notices included)
  uint64_t written_ = 0;      // entries written or given up on (a failing descriptor)
  uint64_t dropped_ = 0;      // since the start
  uint64_t unreported_ = 0;   // since the last notice
  std::atomic<uint64_t> bytesWritten_{0};
  bool writing_ = false;      // the writer holds a batch outside the lock
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace vx
