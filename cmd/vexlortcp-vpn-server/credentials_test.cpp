// The credentials: the tokens file's lines, the match over every entry, and a re-read that
// keeps the clients whose line stayed and revokes the others.
#include "cmd/vexlortcp-vpn-server/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vx::server {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;  // name, secret
  std::string error;                                      // when it is refused
};

TEST(TokensFile, LinesAndTheirErrors) {
  const std::string longSecret(65536, 's');
  const std::vector<ParseCase> cases = {
      {"names and secrets",
       "alice s3cret-a\nbob\ts3cret-b\n",
       {{"alice", "s3cret-a"}, {"bob", "s3cret-b"}},
       ""},
      {"comments, blank lines, CRLF and blanks around",
       "# clients\n\n   \n  alice   s3cret-a  \r\n\t# bob left\ncarol s3cret-c",
       {{"alice", "s3cret-a"}, {"carol", "s3cret-c"}},
       ""},
      {"every character a name may hold", "A1.b_c@d+e-f x\n", {{"A1.b_c@d+e-f", "x"}}, ""},
      {"the longest secret an OPEN can carry", "a " + std::string(65535, 's'),
       {{"a", std::string(65535, 's')}}, ""},
      {"nothing but comments", "# none yet\n", {}, ""},
      {"a secret without its name", "alice s\nonlyasecret\n", {}, "line 2: want NAME SECRET"},
      {"three words", "alice s3cret extra\n", {}, "line 1: want NAME SECRET"},
      {"a name that begins with a dot", ".alice s\n", {},
       "line 1: a name is 1-64 letters, digits and . _ @ + -, beginning with a letter or a digit"},
      {"a name with a quote", "al\"ice s\n", {},
       "line 1: a name is 1-64 letters, digits and . _ @ + -, beginning with a letter or a digit"},
      {"a name of 65 characters", std::string(65, 'n') + " s\n", {},
       "line 1: a name is 1-64 letters, digits and . _ @ + -, beginning with a letter or a digit"},
      {"a secret too long for an OPEN", "a " + longSecret + "\n", {},
       "line 1: a secret is at most 65535 bytes"},
      {"a name twice", "alice a1\n# x\nalice a2\n", {}, "line 3: the name alice is given on line 1 already"},
      {"a secret twice", "alice same\nbob same\n", {},
       "line 2: the same secret as on line 1: every client needs a secret of its own"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<CredentialLine>> r = parseTokensFile(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // A refusal never shows a secret.
      EXPECT_EQ(r.error().message().find("same\n"), std::string::npos);
      EXPECT_EQ(r.error().message().find("onlyasecret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const CredentialLine& l : *r) got.emplace_back(l.name, l.secret);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TokensFile, AtMostTenThousandCredentials) {
  std::string text;
  for (size_t i = 0; i <= kMaxCredentials; ++i) {
    text += "c" + std::to_string(i) + " s" + std::to_string(i) + "\n";
  }
  Result<std::vector<CredentialLine>> r = parseTokensFile(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "line 10001: more than 10000 credentials");
}

struct MatchCase {
  std::string given, configured;
  bool match;
};

// One entry compared as the whole secret, whatever it holds; and across many entries the
// one whose secret it is.
TEST(CredentialSet, MatchesWholeSecretsOnly) {
  const std::vector<MatchCase> cases = {
      {"abc", "abc", true},
      {"", "", true},
      {"abd", "abc", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {std::string("a\0c", 3), std::string("a\0c", 3), true},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},
      {std::string(4096, 'k'), std::string(4096, 'k'), true},
      {std::string(4095, 'k') + "j", std::string(4096, 'k'), false},
  };
  for (const MatchCase& c : cases) {
    auto client = std::make_shared<ClientRecord>("x");
    const CredentialSet set({{digestOf(c.configured), client}});
    EXPECT_EQ(set.match(c.given) == client, c.match) << c.given << " vs " << c.configured;
  }

  std::vector<CredentialSet::Entry> many;
  for (int i = 0; i < 500; ++i) {
    many.push_back({digestOf("secret-" + std::to_string(i)),
                    std::make_shared<ClientRecord>("c" + std::to_string(i))});
  }
  const CredentialSet set(many);
  for (int i : {0, 1, 250, 498, 499}) {
    auto got = set.match("secret-" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->name, "c" + std::to_string(i));
  }
  EXPECT_EQ(set.match("secret-500"), nullptr);
  EXPECT_EQ(set.match(""), nullptr);
  EXPECT_EQ(CredentialSet({}).match("anything"), nullptr);
}

TEST(CredentialStore, TheUnnamedSecretAlone) {
  const CredentialStore store("s3cret");
  auto c = store.match("s3cret");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->named());
  EXPECT_EQ(store.match("s3cre"), nullptr);
  EXPECT_TRUE(store.namedClients().empty());
  EXPECT_FALSE(store.hasFile());
  EXPECT_EQ(CredentialStore("").match(""), nullptr) << "no secret: nobody gets in";
}

class TokensFileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-creds-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    path_ = dir_ + "/tokens";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::unique_ptr<CredentialStore> open(const std::string& unnamed = "") {
    auto s = CredentialStore::open(unnamed, path_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  static std::vector<std::string> names(const CredentialStore& s) {
    std::vector<std::string> out;
    for (const auto& c : s.namedClients()) out.push_back(c->name);
    return out;
  }
  std::string dir_, path_;
};

TEST_F(TokensFileStore, ReloadKeepsTheLinesThatStayedAndRevokesTheOthers) {
  write("alice a-secret\nbob b-secret\ncarol c-secret\n");
  auto store = open("unnamed-secret");
  ASSERT_TRUE(store);
  EXPECT_EQ(names(*store), (std::vector<std::string>{"alice", "bob", "carol"}));
  auto alice = store->match("a-secret");
  auto bob = store->match("b-secret");
  auto carol = store->match("c-secret");
  auto unnamed = store->match("unnamed-secret");
  ASSERT_TRUE(alice && bob && carol && unnamed);
  alice->traffic.countUp(100);

  // bob leaves, carol gets a new secret, dave comes.
  write("dave d-secret\nalice a-secret\ncarol c-new\n");
  const CredentialStore::Reload r = store->reload();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.added, (std::vector<std::string>{"dave"}));
  EXPECT_EQ(r.removed, (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(r.changed, (std::vector<std::string>{"carol"}));
  EXPECT_EQ(r.named, 3u);
  // carol stayed with a new secret: she is not also among those who left.
  EXPECT_EQ(store->reloadLine(r), "credentials re-read from " + path_ +
                                      ": 3 in use; added: dave; removed: bob; given a new "
                                      "secret: carol (their sessions end at their next request)");

  EXPECT_EQ(store->match("a-secret"), alice) << "an unchanged line keeps its client";
  EXPECT_FALSE(alice->revoked());
  EXPECT_EQ(alice->traffic.upBytes.load(), 100u);
  EXPECT_TRUE(bob->revoked());
  EXPECT_EQ(store->match("b-secret"), nullptr);
  EXPECT_TRUE(carol->revoked());
  EXPECT_FALSE(bob->replaced()) << "bob left the file";
  EXPECT_TRUE(carol->replaced()) << "carol stayed in it with a new secret";
  EXPECT_EQ(store->match("c-secret"), nullptr);
  auto carol2 = store->match("c-new");
  ASSERT_TRUE(carol2);
  EXPECT_NE(carol2, carol);
  EXPECT_FALSE(carol2->revoked());
  EXPECT_EQ(store->match("unnamed-secret"), unnamed) << "the unnamed one is not the file's";
  EXPECT_FALSE(unnamed->revoked());
  EXPECT_EQ(names(*store), (std::vector<std::string>{"dave", "alice", "carol"}));
}

TEST_F(TokensFileStore, TheReReadLineNamesEachClientOnce) {
  write("alice a-secret\n");
  auto store = open();
  ASSERT_TRUE(store);
  using R = CredentialStore::Reload;
  struct Case {
    const char* name;
    R r;
    std::string tail;  // after "credentials re-read from FILE: "
  } cases[] = {
      {"nothing changed", R{.named = 2}, "2 in use"},
      {"one added", R{.added = {"dave"}, .named = 3}, "3 in use; added: dave"},
      {"one left",
       R{.removed = {"bob"}, .named = 1},
       "1 in use; removed: bob (their sessions end at their next request)"},
      {"one given a new secret",
       R{.removed = {"carol"}, .changed = {"carol"}, .named = 2},
       "2 in use; given a new secret: carol (their sessions end at their next request)"},
      {"two of each",
       R{.added = {"e", "f"}, .removed = {"a", "b", "c", "d"}, .changed = {"b", "d"}, .named = 4},
       "4 in use; added: e f; removed: a c; given a new secret: b d (their sessions end at "
       "their next request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->reloadLine(c.r), "credentials re-read from " + path_ + ": " + c.tail);
  }
}

TEST_F(TokensFileStore, AReloadThatFailsChangesNothing) {
  write("alice a-secret\nbob b-secret\n");
  auto store = open("u-secret");
  ASSERT_TRUE(store);
  auto bob = store->match("b-secret");
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"a bad line", "alice a-secret\nbob\n", 0600,
       "--tokens-file: " + path_ + ": line 2: want NAME SECRET"},
      {"no credential", "# empty\n", 0600, "--tokens-file: " + path_ + " holds no credential"},
      {"the unnamed secret again", "alice u-secret\n", 0600,
       "--tokens-file: " + path_ + ": line 1: the same secret as --token or --token-file"},
      {"readable by its group", "alice a-secret\n", 0640,
       "--tokens-file: " + path_ + " may be read or written by others (mode 0640); make it "
       "private: chmod 600 " + path_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text, c.mode);
    const CredentialStore::Reload r = store->reload();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.named, 2u);
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(store->match("b-secret"), bob);
    EXPECT_FALSE(bob->revoked());
  }
  std::filesystem::remove(path_);
  const CredentialStore::Reload gone = store->reload();
  EXPECT_EQ(gone.error, "--tokens-file: open " + path_ + ": No such file or directory");
  EXPECT_EQ(store->match("a-secret")->name, "alice");
}

// Connections match on every io thread while the signal watcher re-reads the file: each
// match sees one whole set, the old or the new (run under TSan in CI).
TEST_F(TokensFileStore, MatchesWhileAReloadSwapsTheSet) {
  write("alice a-secret\nbob b-secret\n");
  auto store = open();
  ASSERT_TRUE(store);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        auto a = store->match("a-secret");
        if (!a || a->name != "alice") ++wrong;
        auto b = store->match("b-secret");
        // bob comes and goes; when he is there he is bob.
        if (b && b->name != "bob") ++wrong;
        if (store->match("nobody")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    write(i % 2 == 0 ? "alice a-secret\n" : "alice a-secret\nbob b-secret\n");
    EXPECT_EQ(store->reload().error, "");
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TokensFileStore, OpenRefusesWhatAReloadRefuses) {
  write("alice shared\n");
  auto same = CredentialStore::open("shared", path_);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(),
            "--tokens-file: " + path_ + ": line 1: the same secret as --token or --token-file");
  write("# nobody\n");
  auto empty = CredentialStore::open("", path_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "--tokens-file: " + path_ + " holds no credential");
}

}  // namespace
}  // namespace vx::server
