#include "cmd/vexlortcp-vpn-client/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client_test_util.h"
#include "internal/common/fd_passing.h"

namespace vx::client {
namespace {

using namespace std::chrono_literals;

// lstat does not follow links, so even a dangling symlink left at the path counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The count includes ".", ".." and the descriptor opendir itself uses. That surplus is the same on
// each call, so only the difference between two counts means anything.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// What the app does in each case.
enum class App { OneFd, TwoFds, MarkerOnly, ConnectAndClose, Silent, NobodyConnects };

struct AppResult {
  mode_t modeSeen = 0;  // the socket's mode when the app first saw the path
};

// Plays the app: waits for the path and its listener, connects and sends as told. The descriptors it passes
// are `fds`; the client's copies are new descriptors in this same process.
AppResult playApp(const std::string& path, App what, const std::vector<int>& fds,
                  std::chrono::milliseconds silentFor) {
  AppResult out;
  const auto end = std::chrono::steady_clock::now() + 5s;
  struct stat st {};
  // The stale regular file may still be there for a moment: wait for the socket.
  while (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (std::chrono::steady_clock::now() > end) return out;
    std::this_thread::sleep_for(1ms);
  }
  out.modeSeen = st.st_mode;
  if (what == App::NobodyConnects) return out;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The path exists from the bind on, but connects are refused until the listen that
  // follows it: the real app waits for the TUNFD READY line, this stand-in tries again.
  int s = -1;
  for (;;) {
    s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(s);
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() > end) return out;
    std::this_thread::sleep_for(1ms);
  }
  if (what == App::ConnectAndClose) {
    ::close(s);
    return out;
  }
  if (what == App::Silent) {
    std::this_thread::sleep_for(silentFor);
    ::close(s);
    return out;
  }
  const uint8_t marker = 'T';
  const size_t count = what == App::OneFd ? 1 : what == App::TwoFds ? 2 : 0;
  (void)sendWithDescriptors(s, {&marker, 1}, std::span<const int>(fds.data(), count));
  ::close(s);
  return out;
}

// True when descriptors a and b refer to the same open socket.
bool sameFile(int a, int b) {
  struct stat sa, sb;
  // A passed descriptor arrives under a new number, so identity is judged by inode and device.
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexlor-handoff-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tun.sock";
  }
  // The unlink comes first because rmdir removes only an empty directory.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(Handoff, Cases) {
  struct Case {
    const char* name;
    App app;
    Duration wait;
    Duration receiveLimit;
    const char* wantError;  // null: a descriptor is received
    bool wantTimeout = false;
  };
  const Case cases[] = {
      {"one descriptor", App::OneFd, 5s, 5s, nullptr},
      {"two descriptors: the first is used", App::TwoFds, 5s, 5s, nullptr},
      {"marker without descriptor", App::MarkerOnly, 5s, 5s, "TUN file descriptor was not received"},
      {"connect and close", App::ConnectAndClose, 5s, 5s, "missing TUN fd marker"},
      {"connected but silent", App::Silent, 5s, 300ms, "read unix", true},
      {"nobody connects", App::NobodyConnects, 300ms, 5s, "accept unix", true},
  };
  for (const Case& c : cases) {
    // Two distinguishable sockets to pass, like the TUN descriptor.
    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, second), 0);
    // A stale file at the path must not stop the listen.
    { std::FILE* f = std::fopen(path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // Taken with both socket pairs already open; they stay open until after the second count and
    // so cancel out.
    const int before = openDescriptors();

    auto app = std::async(std::launch::async, playApp, path_, c.app,
                          std::vector<int>{first[0], second[0]}, 800ms);
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    Result<int> r = Error();
    {
      testutil::StdoutCapture cap;
      r = receiveTunFD(path_, c.wait, c.receiveLimit);
      out = cap.text();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    // Waits for the app's thread to end, so its own socket is closed before descriptors are
    // counted again.
    const AppResult seen = app.get();

    EXPECT_EQ(out, "TUNFD READY " + path_ + "\n") << c.name;
    EXPECT_TRUE(S_ISSOCK(seen.modeSeen)) << c.name << ": no socket replaced the stale file";
    EXPECT_EQ(seen.modeSeen & 0777, 0600u) << c.name;
    EXPECT_FALSE(exists(path_)) << c.name << ": the path was left behind";
    if (c.wantError == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(sameFile(*r, first[0])) << c.name << ": not the first descriptor";
      ::close(*r);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().is(ErrKind::Timeout), c.wantTimeout) << c.name;
      if (c.wantTimeout) {
        // When nobody connects, the receive limit is 5 s and the wait 300 ms; ending within 2 s
        // shows that the right one was applied.
        EXPECT_LT(took, 2s) << c.name;
      }
    }
    // With two descriptors sent, this also proves the unused second copy was closed; otherwise the
    // count would be one higher.
    EXPECT_EQ(openDescriptors(), before) << c.name << ": a descriptor leaked";
    for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
  }
}

TEST_F(Handoff, ListenFailuresLeaveNothingBehind) {
  const std::string missingDir = dir_ + "/no/such/dir/tun.sock";
  // Longer than sun_path can hold, yet 200 characters is still a valid file name, so the lstat in
  // exists() gives a real answer.
  const std::string tooLong = dir_ + "/" + std::string(200, 'x');
  for (const std::string& p : {missingDir, tooLong}) {
    const int before = openDescriptors();
    {
      testutil::StdoutCapture cap;
      Result<int> r = receiveTunFD(p, 1s);
      EXPECT_FALSE(r.ok()) << p;
      EXPECT_EQ(cap.text(), "") << "no READY line without a listening socket";
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(exists(p));
  }
}

}  // namespace
}  // namespace vx::client
