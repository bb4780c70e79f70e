#include "internal/common/sd_notify.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/notify_listener.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testing::NotifyListener;

// Sets $NOTIFY_SOCKET for one test and restores the absence afterwards.
struct NotifyEnv {
  explicit NotifyEnv(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
  ~NotifyEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

std::string uniqueName(const char* kind) {
  return std::string(kind) + "vexlor-notify-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(NotifyServiceManager, ReachesAPathAndAnAbstractSocket) {
  for (const std::string& name : {"/tmp/" + uniqueName(""), uniqueName("@")}) {
    SCOPED_TRACE(name);
    NotifyListener l(name);
    ASSERT_TRUE(l.ok());
    NotifyEnv env(name);
    EXPECT_TRUE(serviceManagerListens());
    const Error err = notifyServiceManager("READY=1\nSTATUS=serving 0 sessions");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(l.receive(2s), "READY=1\nSTATUS=serving 0 sessions");
  }
}

TEST(NotifyServiceManager, WithoutASocketNothingHappens) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(serviceManagerListens());
  EXPECT_FALSE(notifyServiceManager("READY=1"));
  NotifyEnv empty("");
  EXPECT_FALSE(serviceManagerListens());
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

TEST(NotifyServiceManager, BadOrAbsentSocketsAreErrorsThatNameThem) {
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"relative/notify", "notify relative/notify: not an absolute path or abstract name"},
      {"vsock:2:1234", "notify vsock:2:1234: not an absolute path or abstract name"},
      {"/" + std::string(200, 'x'), "notify /" + std::string(200, 'x') + ": name too long"},
      {"/nonexistent-dir/notify", "notify /nonexistent-dir/notify: No such file or directory"},
      {uniqueName("@"), ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyEnv env(c.name);
    const Error err = notifyServiceManager("READY=1");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace vx
