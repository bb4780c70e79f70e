// Formatted text and whole-line output. Every line reaches its stream whole, and writes from
// different threads are serialised, so lines never interleave.
//
// Standard output is written directly (one write(2) per text, under a process-wide lock)
// until a program calls startQueuedStdout: from then on texts for standard output go to a
// bounded queue that a writer thread of its own drains (internal/common/line_queue.h), so a
// reader that stops reading never stalls the caller; texts that find the queue full are
// dropped and counted. Standard error is always written directly.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// printf into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// Write text to standard output / standard error in one write (looping only on short writes),
// under a process-wide lock. The text is written as given: callers include the line feed.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Routes standard output through a queue from now on (see above). `notice` makes the line
// that is written where texts were dropped, given their number. Call it once, before other
// threads write. Programs that end with _exit call flushStdout first.
void startQueuedStdout(std::string (*notice)(uint64_t dropped));
// Waits until what was queued for standard output is written (see LineQueue::flush); true
// at once without a queue.
bool flushStdout(std::chrono::milliseconds stall);
// Texts for standard output dropped because the queue was full.
uint64_t stdoutDropped();

// Ends the process at once with `status`, once every text accepted for standard output so
// far is written (unless its reader takes nothing for `flushStall`) and stdio is flushed.
// No destructor or exit handler runs: threads and coroutines still running at that moment
// never see the objects they use torn down, so a program may keep its long-lived parts as
// locals of the function that ends here.
[[noreturn]] void endProcess(int status, std::chrono::milliseconds flushStall);

// Append a line feed unless the text already ends with one, then write it.
void printLine(std::string_view line);     // standard output
void printErrLine(std::string_view line);  // standard error

}  // namespace vx
