// Formatted text and whole-line output. Every line reaches its stream in one write(2), and
// writes from different threads are serialised, so lines never interleave.
#pragma once

#include <cstdarg>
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

// Append a line feed unless the text already ends with one, then write it.
void printLine(std::string_view line);     // standard output
void printErrLine(std::string_view line);  // standard error

}  // namespace vx
