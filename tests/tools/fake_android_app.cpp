// Plays the Android app's side of the TUN descriptor hand-off, for tests that start the
// client with --tun-fd-socket. It starts nothing itself: the test starts the client and
// this program, and hands this one the descriptor to pass.
//
//   fake_android_app --socket PATH --fd N [--mode MODE] [--second-fd M] [--wait-ms MS]
//
// It waits up to MS milliseconds (default 10000) for PATH to appear, connects, and then,
// by MODE:
//   one        one marker byte with descriptor N in SCM_RIGHTS (the default)
//   two        one marker byte with N and a second descriptor (M, or /dev/null)
//   no-fd      one marker byte and no ancillary data
//   no-marker  nothing: it closes the connection at once
// Prints "SENT" when the message went out (or the connection was closed as told) and
// exits 0; exits 1 with a reason on standard error otherwise, 2 on bad arguments.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/fd_passing.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: fake_android_app --socket PATH --fd N [--mode one|two|no-fd|no-marker]"
               " [--second-fd M] [--wait-ms MS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, mode = "one";
  int fd = -1, secondFd = -1;
  long waitMs = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
    const char* v = argv[++i];
    if (a == "--socket") {
      path = v;
    } else if (a == "--fd") {
      fd = std::atoi(v);
    } else if (a == "--second-fd") {
      secondFd = std::atoi(v);
    } else if (a == "--mode") {
      mode = v;
    } else if (a == "--wait-ms") {
      waitMs = std::atol(v);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (path.empty()) return usage("--socket is required");
  if (mode != "one" && mode != "two" && mode != "no-fd" && mode != "no-marker") {
    return usage("unknown --mode");
  }
  if ((mode == "one" || mode == "two") && fd < 0) return usage("--fd is required");

  if (path.size() >= sizeof(sockaddr_un::sun_path)) return usage("socket path too long");

  // The app connects once the client is listening; it knows that from the READY line, and
  // this stand-in from the socket appearing at the path.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int s = -1;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      vx::Result<int> connected = vx::connectUnix(path);
      if (connected) {
        s = *connected;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "fake_android_app: no listening socket at %s\n", path.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (mode == "no-marker") {
    ::close(s);
    std::printf("SENT\n");
    return 0;
  }

  std::vector<int> fds;
  if (mode == "one" || mode == "two") fds.push_back(fd);
  if (mode == "two") {
    if (secondFd < 0) secondFd = ::open("/dev/null", O_RDONLY);
    fds.push_back(secondFd);
  }
  const uint8_t marker = 'T';
  if (vx::Error err = vx::sendWithDescriptors(s, {&marker, 1}, fds)) {
    std::fprintf(stderr, "fake_android_app: sendmsg: %s\n", err.message().c_str());
    return 1;
  }
  ::close(s);
  std::printf("SENT\n");
  return 0;
}
