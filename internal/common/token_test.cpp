#include "internal/common/token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vx {
namespace {

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-token-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir only removes an empty directory, so the file goes first.
    std::remove((dir_ + "/t").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& contents) {
    std::string path = dir_ + "/t";
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is used.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFile, ContentsWithOneTrailingLineFeedRemoved) {
  struct Case {
    std::string contents, want;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},  // only one line feed is the file's ending
      {" spaced token \r\n", " spaced token \r"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = resolveToken({"", false, write(c.contents), true});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(TokenFile, ConfigurationErrorsNeverShowTheToken) {
  std::string path = write("topsecret\n");
  Result<std::string> both = resolveToken({"topsecret", true, path, true});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "--token and --token-file cannot be used together");

  // write() truncates and reuses the same file, so path still names it in the expected message.
  Result<std::string> empty = resolveToken({"", false, write("\n"), true});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "--token-file: " + path + " holds no token");

  Result<std::string> missing = resolveToken({"", false, dir_ + "/absent", true});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "--token-file: open " + dir_ + "/absent: No such file or directory");

  // A directory opens read-only without error and fails at read(), which exercises the read
  // branch.
  Result<std::string> dir = resolveToken({"", false, dir_, true});
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("--token-file: read " + dir_), std::string::npos);

  for (const auto* r : {&both, &empty, &missing, &dir}) {
    EXPECT_EQ(r->error().message().find("topsecret"), std::string::npos);
  }
}

// A file of secrets is read only when it is this user's alone: no link in its place, no
// other owner, no permission for its group or others.
TEST_F(TokenFile, PrivateFileChecks) {
  const std::string path = write("alice s3cret\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Result<std::string> ok = readPrivateFile("--tokens-file", path, 1024);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "alice s3cret\n");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_TRUE(readPrivateFile("--tokens-file", path, 1024).ok()) << "read-only for its owner";

  struct Case {
    const char* name;
    mode_t mode;
    std::string error;
  } modes[] = {
      {"group may read", 0640, " may be read or written by others (mode 0640); make it private: chmod 600 "},
      {"others may read", 0604, " may be read or written by others (mode 0604); make it private: chmod 600 "},
      {"group may write", 0620, " may be read or written by others (mode 0620); make it private: chmod 600 "},
  };
  for (const Case& c : modes) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Result<std::string> r = readPrivateFile("--tokens-file", path, 1024);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "--tokens-file: " + path + c.error + path) << c.name;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  Result<std::string> viaLink = readPrivateFile("--tokens-file", link, 1024);
  ::unlink(link.c_str());
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(viaLink.error().message(), "--tokens-file: " + link + " is a symbolic link; name the file itself");

  Result<std::string> dir = readPrivateFile("--tokens-file", dir_, 1024);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "--tokens-file: " + dir_ + " is not a regular file");

  Result<std::string> big = readPrivateFile("--tokens-file", path, 4);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "--tokens-file: " + path + " is larger than 4 bytes");

  Result<std::string> none = readPrivateFile("--tokens-file", dir_ + "/absent", 1024);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "--tokens-file: open " + dir_ + "/absent: No such file or directory");

  // Another user's file, however private, is not this user's to trust (needs root to make).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    Result<std::string> theirs = readPrivateFile("--tokens-file", path, 1024);
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error().message(),
              "--tokens-file: " + path + " is owned by uid 65534, not by this user (uid 0)");
  }
  for (const Result<std::string>* r : {&viaLink, &dir, &big, &none}) {
    EXPECT_EQ(r->error().message().find("s3cret"), std::string::npos);
  }
}

TEST(Token, FlagValuePassesThroughUnchanged) {
  Result<std::string> r = resolveToken({"abc\n", true, "", false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "abc\n");
  Result<std::string> none = resolveToken({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace vx
