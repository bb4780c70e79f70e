// The server takes its token from --token-file as well as from --token: the file's token
// opens sessions, and a wrong use of the setting is a configuration error that never shows
// the token.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vpn_test_client.h"

namespace vx::testing {
namespace {

using namespace std::chrono_literals;

// Writes token files into a temporary directory and starts the server with --token-file, once to
// open sessions and then with settings it must reject. SetUp makes a new directory for each test,
// file() fills it and records each path, and TearDown removes the recorded files and then the
// directory. A file made without file() would not be recorded and would keep the directory from
// being removed.
class ServerTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vx-server-token-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty directory.
    for (const std::string& f : files_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can read it. The contents are written as given, with no line feed added.
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ServerTokenFile, TheFilesTokenOpensSessionsAndOnlyIt) {
  const std::string path = file("token", std::string(kTestToken) + "\n");
  RunningServer s = startServer({"--mock-echo", "--host=127.0.0.1", "--token-file=" + path});
  ASSERT_TRUE(s);
  auto c = VpnTestClient::connect("127.0.0.1", s.port);
  ASSERT_TRUE(c);

  auto good = c->call(1, openMsg(newSessionID(), kTestToken));
  ASSERT_TRUE(good);
  EXPECT_TRUE(openedLimit(*good)) << good->errorText();

  // The line feed ending the file is not part of the token.
  auto withNewline = c->call(2, openMsg(newSessionID(), std::string(kTestToken) + "\n"));
  ASSERT_TRUE(withNewline);
  EXPECT_EQ(withNewline->errorText(), "authentication failed");

  // The server is stopped before its output is searched, so the search covers all it printed.
  s.proc->signal(SIGTERM);
  ASSERT_EQ(s.proc->wait(10s), 0);
  EXPECT_EQ(s.proc->stdoutText().find(kTestToken), std::string::npos);
}

// The rows are both settings at once, a file with nothing but a line feed, and a path that was
// never created. The second follows from dropping the final line feed: what is left is empty.
TEST_F(ServerTokenFile, MisuseIsAConfigurationError) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--token=" + std::string(kTestToken), "--token-file=" + file("t1", "x\n")},
       "--token and --token-file cannot be used together"},
      {{"--token-file=" + file("t2", "\n")}, "--token-file: " + dir_ + "/t2 holds no token"},
      {{"--token-file=" + dir_ + "/absent"},
       "--token-file: open " + dir_ + "/absent: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{serverBinary(), "--mock-echo", "--host=127.0.0.1",
                                  "--port=" + std::to_string(freeTcpPort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Subprocess::start(argv);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->wait(10s), 2) << c.firstLine;
    const std::string err = p->stderrText();
    // Cuts at the first line feed, as more text may follow the error line. Without a line feed the
    // whole text is compared.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
    EXPECT_EQ(err.find(kTestToken), std::string::npos);
    EXPECT_EQ(p->stdoutText().find("listening on"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::testing
