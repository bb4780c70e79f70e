// Starting the project's programs from tests: argument lists (no shell), captured standard
// output and error, waiting for a line, signals, and exit status with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vx::testing {

class Subprocess {
 public:
  // Starts argv[0] (a path) with the arguments. Descriptors in keepFds stay open in the
  // child under the same numbers (close-on-exec cleared); all others are closed there.
  static std::unique_ptr<Subprocess> start(std::vector<std::string> argv,
                                           std::vector<int> keepFds = {});
  ~Subprocess();  // SIGKILL and reap if still running
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line (without its line feed) containing needle, waiting up to timeout.
  // Lines already seen count, so calling it after the line arrived still finds it.
  std::optional<std::string> waitForStdoutLine(std::string_view needle,
                                               std::chrono::milliseconds timeout);
  std::optional<std::string> waitForStderrLine(std::string_view needle,
                                               std::chrono::milliseconds timeout);
  void signal(int sig);
  // Stops reading standard output (after the read under way, at most 4 kB) until resumed,
  // so the program's pipe fills up as with a log reader that is stuck.
  void pauseStdout(bool paused);
  // Exit status (0-255), 128+signal when killed by one, nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything captured so far; after wait() it is complete.
  std::string stdoutText();
  std::string stderrText();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    bool paused = false;
    std::thread reader;
  };
  Subprocess() = default;
  void readLoop(Stream* s);
  std::optional<std::string> waitForLine(Stream& s, std::string_view needle,
                                         std::chrono::milliseconds timeout);
  void joinReaders();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
};

// A loopback TCP port that was free a moment ago (bound to 127.0.0.1 and released).
uint16_t freeTcpPort();

std::string serverBinary();
std::string clientBinary();
std::string binDir();  // the build directory

// A server started by startServer, on `port`.
struct RunningServer {
  std::unique_ptr<Subprocess> proc;
  uint16_t port = 0;
  explicit operator bool() const { return proc != nullptr; }
};

// Starts the server binary with args plus "--port=<a free port>" and waits until its banner
// is complete (the chunk line). Retries with another port when the chosen one was taken in
// the meantime. The args should hold --mock-echo: nothing here may touch the host.
RunningServer startServer(std::vector<std::string> args);

// Waits until stdout holds, after its first `from` bytes, a whole line containing needle;
// the line, or nullopt after the time-out.
std::optional<std::string> waitForStdoutAfter(Subprocess& p, size_t from, std::string_view needle,
                                              std::chrono::milliseconds timeout);

}  // namespace vx::testing
