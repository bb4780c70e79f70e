#include "internal/common/line_queue.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vx {

namespace {

// Queued entries are joined into writes of about this size: fewer system calls when lines
// come fast, and every entry still reaches the descriptor whole.
constexpr size_t kWriteChunk = 64 * 1024;

}  // namespace

LineQueue::LineQueue(int fd, Limits limits, NoticeFn notice)
    : fd_(fd), limits_(limits), notice_(std::move(notice)) {
  writer_ = std::thread([this] { writerLoop(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();  // the writer writes what is queued before it ends
}

bool LineQueue::push(std::string text) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string note;
    if (unreported_ > 0 && notice_) note = notice_(unreported_);
    const size_t entries = note.empty() ? 1 : 2;
    if (queuedBytes_ + note.size() + text.size() > limits_.maxBytes ||
        queued_.size() + entries > limits_.maxEntries) {
      ++dropped_;
      ++unreported_;
      return false;
    }
    wake = queued_.empty() && !writing_;
    if (!note.empty()) {
      queuedBytes_ += note.size();
      queued_.push_back(std::move(note));
      ++pushed_;
    }
    unreported_ = 0;
    queuedBytes_ += text.size();
    queued_.push_back(std::move(text));
    ++pushed_;
  }
  // The writer only sleeps with nothing queued and no batch in hand.
  if (wake) wake_.notify_one();
  return true;
}

bool LineQueue::flush(std::chrono::milliseconds stall) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = pushed_;
  uint64_t seen = bytesWritten_.load(std::memory_order_relaxed);
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (written_ < target) {
    if (progress_.wait_until(lock, deadline) == std::cv_status::timeout) {
      const uint64_t now = bytesWritten_.load(std::memory_order_relaxed);
      if (now == seen && written_ < target) return false;
      seen = now;
      deadline = std::chrono::steady_clock::now() + stall;
    }
  }
  return true;
}

uint64_t LineQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void LineQueue::writerLoop() {
  std::vector<std::string> batch;
  std::string chunk;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and everything is written
    batch.swap(queued_);
    queuedBytes_ = 0;
    writing_ = true;
    lock.unlock();

    for (const std::string& text : batch) {
      if (!chunk.empty() && chunk.size() + text.size() > kWriteChunk) {
        writeAll(chunk);
        chunk.clear();
      }
      if (text.size() >= kWriteChunk) {
        writeAll(text);
      } else {
        chunk += text;
      }
    }
    if (!chunk.empty()) writeAll(chunk);
    chunk.clear();
    const size_t done = batch.size();
    batch.clear();

    lock.lock();
    writing_ = false;
    written_ += done;
    // Texts were dropped after everything queued so far, and nothing came since: the
    // notice goes here at once, not only with the next text.
    if (queued_.empty() && unreported_ > 0 && notice_) {
      std::string note = notice_(unreported_);
      unreported_ = 0;
      queuedBytes_ += note.size();
      queued_.push_back(std::move(note));
      ++pushed_;
    }
    progress_.notify_all();
  }
}

void LineQueue::writeAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a reader that went away or a closed descriptor: nowhere to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
    bytesWritten_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    progress_.notify_all();  // a flusher measures progress in bytes, not only in batches
  }
}

}  // namespace vx
