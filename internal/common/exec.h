// Starting external programs: looked up on the search path and started with posix_spawn
// from an argument list, never through a shell, so a value from outside can only ever be
// one argument, never a command.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace vx {

bool isExecutableFile(const std::string& path);

// The executable that PATH names for program; a name with a slash is taken as it is.
// Empty elements of PATH are skipped: the working directory is never searched.
std::optional<std::string> lookPath(const std::string& program);

// "exit status 3", or "signal: killed" for a program that a signal ended.
std::string waitStatusText(int status);

std::string joinArgs(const std::vector<std::string>& args);  // joined by single blanks
std::string trimSpace(std::string_view s);                  // white space off both ends

// How spawnProgram starts a program, beyond its argument list.
struct SpawnOptions {
  int stdinFd = -1;   // standard input comes from there; -1: /dev/null
  int stdoutFd = -1;  // standard output goes there; -1: /dev/null
  int stderrFd = -1;  // standard error likewise
  // Descriptors (above 2) that the program keeps under their numbers. Every other
  // close-on-exec descriptor of the caller stays closed to it.
  std::vector<int> inherit;
  // "NAME=value" entries for the program's environment, over the caller's own.
  std::vector<std::string> env;
  // Linux: the program gets SIGTERM when the calling thread ends, however it ends (a
  // SIGKILL too), so that it never outlives the one that watches it.
  bool endWithParent = false;
};

// Starts the program with standard input from /dev/null, with default signal handling and
// an empty signal mask whatever the caller has set up, as the options say. Errors:
// `exec: "ip": executable file not found in $PATH`, or "fork/exec <path>: <reason>" with the
// system's reason as the cause.
Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options);
// The same with standard output and error both on outFd (or on /dev/null when it is -1).
Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args,
                           int outFd);

// waitpid until the child ends; its wait status, or -1 (errno set).
int waitChild(pid_t pid);

// Runs the program and waits for it, collecting its standard output and error together.
// Its output when it exits with status 0; otherwise an error with the text
// "<program> <args>: <exit status N | why it did not start>: <trimmed output>".
Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args);
// The same with `input` (at most 64 KiB) on its standard input.
Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args,
                               std::string_view input);

}  // namespace vx
