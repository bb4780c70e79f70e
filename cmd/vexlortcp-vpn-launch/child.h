// A program the launcher runs and watches (the client): started from an argument list,
// never through a shell, with its standard output and standard error on pipes of their own
// that the launcher reads line by line; ended by SIGTERM when the launcher ends, even by
// SIGKILL; reaped once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace vx::launch {

class Child {
 public:
  struct Command {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value", over the launcher's environment
    std::vector<int> inherit;      // descriptors the program gets under their numbers
  };
  // The error names the program: "start PATH: <reason>".
  static Result<Child> start(const Command& command);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // closes the pipes; waits for nothing

  pid_t pid() const { return pid_; }
  // The pipes to poll for input; -1 once read to their end.
  int outFd() const { return out_.fd; }
  int errFd() const { return err_.fd; }
  bool outputOpen() const { return out_.fd >= 0 || err_.fd >= 0; }

  using LineFn = std::function<void(const std::string&)>;
  // One read of the pipe: each whole line goes to onLine without its line feed; at the end
  // of the pipe the rest goes too, and the pipe is closed.
  void readOut(const LineFn& onLine) { out_.read(onLine); }
  void readErr(const LineFn& onLine) { err_.read(onLine); }

  // The wait status once the program has ended: tryReap does not wait, reap does.
  std::optional<int> tryReap();
  int reap();
  void signal(int sig) const;  // until it is reaped

 private:
  struct Lines {
    int fd = -1;
    std::string pending;
    void read(const LineFn& onLine);
    void close();
  };
  Child(pid_t pid, int out, int err) : pid_(pid) {
    out_.fd = out;
    err_.fd = err;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  Lines out_, err_;
};

}  // namespace vx::launch
