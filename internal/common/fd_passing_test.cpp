#include "internal/common/fd_passing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vx {
namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

bool sameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

struct StreamPair {
  int a = -1, b = -1;
  StreamPair() {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0) {
      a = p[0];
      b = p[1];
    }
  }
  ~StreamPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Each case sends one message of `sent` descriptors (files opened for it) and receives it
// with a control buffer of `controlBytes`: the descriptors that arrive are new ones for the
// same files, in order, close-on-exec, and nothing else is left open.
TEST(FdPassing, DescriptorsArriveInOrderAndNoneLeaks) {
  struct Case {
    const char* name;
    size_t sent;
    size_t controlBytes;
    size_t wantReceived;
  };
  const Case cases[] = {
      {"marker only", 0, 128, 0},
      {"one", 1, 128, 1},
      {"three", 3, 128, 3},
      // The kernel drops, and closes, what does not fit into the control buffer.
      {"more than the buffer holds", 3, CMSG_LEN(sizeof(int)), 1},
  };
  for (const Case& c : cases) {
    const int before = openDescriptors();
    std::vector<int> files;
    for (size_t i = 0; i < c.sent; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    {
      StreamPair p;
      const uint8_t marker = 'T';
      ASSERT_FALSE(sendWithDescriptors(p.a, {&marker, 1}, files)) << c.name;
      uint8_t got = 0;
      Result<ReceivedMessage> m = receiveWithDescriptors(p.b, {&got, 1}, c.controlBytes);
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->bytes, 1u) << c.name;
      EXPECT_EQ(got, 'T') << c.name;
      EXPECT_FALSE(m->malformed) << c.name;
      ASSERT_EQ(m->fds.size(), c.wantReceived) << c.name;
      for (size_t i = 0; i < m->fds.size(); ++i) {
        EXPECT_NE(m->fds[i], files[i]) << c.name << ": a new descriptor";
        EXPECT_TRUE(sameFile(m->fds[i], files[i])) << c.name << " #" << i;
        EXPECT_EQ(::fcntl(m->fds[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
        ::close(m->fds[i]);
      }
    }
    for (int fd : files) ::close(fd);
    EXPECT_EQ(openDescriptors(), before) << c.name << ": a descriptor leaked";
  }
}

TEST(FdPassing, EndOfStreamNothingYetAndAPeerGoneAway) {
  {
    StreamPair p;
    ::close(p.a);
    p.a = -1;
    uint8_t got = 0;
    Result<ReceivedMessage> m = receiveWithDescriptors(p.b, {&got, 1}, 128);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->bytes, 0u);
    EXPECT_TRUE(m->fds.empty());
  }
  {
    StreamPair p;
    uint8_t got = 0;
    Result<ReceivedMessage> m = receiveWithDescriptors(p.b, {&got, 1}, 128, MSG_DONTWAIT);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), std::strerror(EAGAIN));
  }
  {
    StreamPair p;
    ::close(p.b);
    p.b = -1;
    const uint8_t marker = 'T';
    const int fd = 0;
    // No SIGPIPE: the failure comes back as an error.
    Error err = sendWithDescriptors(p.a, {&marker, 1}, {&fd, 1});
    EXPECT_EQ(err.message(), std::strerror(EPIPE));
    EXPECT_TRUE(sendWithDescriptors(p.a, {}, {}).failed()) << "a message needs a byte";
  }
}

TEST(FdPassing, ConnectUnixReachesAListenerOrSaysWhyNot) {
  char tmpl[] = "/tmp/vx-fdpass-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/s.sock";

  Result<int> none = connectUnix(path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "connect " + path + ": No such file or directory");
  const std::string tooLong = std::string(tmpl) + "/" + std::string(120, 'x');
  EXPECT_EQ(connectUnix(tooLong).error().message(), "socket path too long: " + tooLong);

  const int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  Result<int> s = connectUnix(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(::fcntl(*s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int conn = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  const uint8_t marker = 'M';
  const int passed = *s;  // any open descriptor will do: here the socket itself
  ASSERT_FALSE(sendWithDescriptors(*s, {&marker, 1}, {&passed, 1}));
  uint8_t got = 0;
  Result<ReceivedMessage> m = receiveWithDescriptors(conn, {&got, 1}, 128);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->fds.size(), 1u);
  EXPECT_TRUE(sameFile(m->fds[0], *s));
  for (int fd : {m->fds[0], conn, *s, ls}) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vx
