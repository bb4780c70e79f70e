/*
 * Checks resolveToken against real files in a temporary directory and against plain flag values.
 * The fixture creates and removes the directory around each file test, and its write() supplies
 * the path to resolve. Errors are compared by text, since users see that text and it must not leak
 * the token.
 */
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
