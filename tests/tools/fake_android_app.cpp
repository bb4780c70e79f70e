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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: fake_android_app --socket PATH --fd N [--mode one|two|no-fd|no-marker]"
               " [--second-fd M] [--wait-ms MS]\n",
               why);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "fake_android_app: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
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

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return usage("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  // The app connects once the client is listening; it knows that from the READY line, and
  // this stand-in from the socket appearing at the path.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int s = -1;
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0) return fail("socket");
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(s);
      s = -1;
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

  char marker = 'T';
  iovec iov{&marker, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return fail("sendmsg");
  ::close(s);
  std::printf("SENT\n");
  return 0;
}
