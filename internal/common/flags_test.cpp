#include "internal/common/flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>

namespace vx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A small server-like set of flags of every kind.
struct Fixture {
  // fs must stay the first member: members are initialised in declaration order, and those below
  // call its add methods. The pointers lead into flags that fs owns.
  FlagSet fs{"vpn-test"};
  std::string* host = fs.addString("host", "0.0.0.0", "listen host");
  int64_t* port = fs.addInt("port", 53, "listen TCP port");
  std::string* token = fs.addSecret("token", "shared token");
  Duration* pollWait = fs.addDuration("poll-wait", milliseconds(100), "long-poll wait");
  bool* autoNat = fs.addBool("auto-nat", true, "configure NAT");
  bool* debug = fs.addBool("debug", false, "debug sessions");
};

// The expected state after parsing. Its defaults repeat those of Fixture, so a change to one has
// to be made in both, or the cases that leave a value alone fail.
struct Values {
  std::string host = "0.0.0.0";
  int64_t port = 53;
  std::string token;
  Duration pollWait = milliseconds(100);
  bool autoNat = true;
  bool debug = false;
  std::vector<std::string> rest;
};

// change edits a default Values, so a case names just the fields it expects to differ, and the
// others are checked for being left alone.
struct ParseCase {
  std::vector<std::string> args;
  std::function<void(Values&)> change;  // what differs from the defaults afterwards
};

TEST(FlagSet, Parses) {
  // The cases cover both dash styles, values after "=" and as the next argument, and the ways
  // parsing stops. "0x1f" is 1 * 16 + 15 = 31, and "-auto-nat false" leaves auto-nat at true
  // because the word becomes the first remaining argument.
  const ParseCase cases[] = {
      {{}, [](Values&) {}},
      {{"-port", "8053"}, [](Values& v) { v.port = 8053; }},
      {{"--port", "8053"}, [](Values& v) { v.port = 8053; }},
      {{"-port=8053"}, [](Values& v) { v.port = 8053; }},
      {{"--port=0x1f"}, [](Values& v) { v.port = 31; }},
      {{"-port", "-1"}, [](Values& v) { v.port = -1; }},  // the next argument, even with a dash
      {{"-host", "--port"}, [](Values& v) { v.host = "--port"; }},
      {{"-host="}, [](Values& v) { v.host = ""; }},
      {{"-host=a=b"}, [](Values& v) { v.host = "a=b"; }},
      {{"-token", "s3cret"}, [](Values& v) { v.token = "s3cret"; }},
      {{"-poll-wait", "1.5s"}, [](Values& v) { v.pollWait = milliseconds(1500); }},
      {{"--poll-wait=0"}, [](Values& v) { v.pollWait = Duration(0); }},
      {{"-debug"}, [](Values& v) { v.debug = true; }},
      {{"--debug=true"}, [](Values& v) { v.debug = true; }},
      {{"--auto-nat=false"}, [](Values& v) { v.autoNat = false; }},
      {{"-auto-nat=0"}, [](Values& v) { v.autoNat = false; }},
      // A bool alone never takes the next argument: "false" ends the flags instead.
      {{"-auto-nat", "false", "-debug"},
       [](Values& v) { v.rest = {"false", "-debug"}; }},
      {{"-port", "1", "-port", "2"}, [](Values& v) { v.port = 2; }},  // the last one wins
      {{"-debug", "server", "-port", "9"}, [](Values& v) {
         v.debug = true;
         // "server" is no flag, so parsing stops there and keeps it in rest. The "-port 9" behind
         // it is not applied, and port stays 53.
         v.rest = {"server", "-port", "9"};
       }},
      {{"-port", "9", "--", "-debug"}, [](Values& v) {
         v.port = 9;
         v.rest = {"-debug"};
       }},
      {{"--", "--"}, [](Values& v) { v.rest = {"--"}; }},
      {{"-", "-debug"}, [](Values& v) { v.rest = {"-", "-debug"}; }},
      {{"", "-debug"}, [](Values& v) { v.rest = {"", "-debug"}; }},
  };
  for (const auto& c : cases) {
    // A new Fixture each time keeps the values and given marks of one case out of the next.
    Fixture f;
    Error err = f.fs.parse(c.args);
    ASSERT_FALSE(err) << testing::PrintToString(c.args) << ": " << err.message();
    Values want;
    c.change(want);
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(*f.host, want.host) << where;
    EXPECT_EQ(*f.port, want.port) << where;
    EXPECT_EQ(*f.token, want.token) << where;
    EXPECT_EQ(f.pollWait->count(), want.pollWait.count()) << where;
    EXPECT_EQ(*f.autoNat, want.autoNat) << where;
    EXPECT_EQ(*f.debug, want.debug) << where;
    EXPECT_EQ(f.fs.rest(), want.rest) << where;
  }
}

TEST(FlagSet, IsSetTellsGivenFromDefault) {
  Fixture f;
  // Both values equal the defaults, so the stored values alone could not show that the flags were
  // given.
  ASSERT_FALSE(f.fs.parse({"-port=53", "--auto-nat=true"}));
  EXPECT_TRUE(f.fs.isSet("port"));       // given, even though equal to the default
  EXPECT_TRUE(f.fs.isSet("auto-nat"));
  EXPECT_FALSE(f.fs.isSet("host"));
  EXPECT_FALSE(f.fs.isSet("debug"));
  EXPECT_FALSE(f.fs.isSet("nonexistent"));
}

struct ErrorCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(FlagSet, Errors) {
  // Messages about a known or undefined flag name it with one dash however many were typed, as
  // parse builds them from the bare name, while the syntax errors repeat the whole argument.
  // 9223372036854775808 is 2^63, one above the largest int64.
  const ErrorCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--host"}, "flag needs an argument: -host"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port=1_000"}, R"(invalid value "1_000" for flag -port: parse error)"},
      {{"-port=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-port", "\x01\xff"}, R"(invalid value "\x01\xff" for flag -port: parse error)"},
      {{"-poll-wait", "5"},
       R"(invalid value "5" for flag -poll-wait: time: missing unit in duration "5")"},
      {{"-poll-wait=1x"},
       R"(invalid value "1x" for flag -poll-wait: time: unknown unit "x" in duration "1x")"},
      {{"-poll-wait="}, R"(invalid value "" for flag -poll-wait: time: invalid duration "")"},
      {{"-debug=yes"}, R"(invalid boolean value "yes" for -debug: parse error)"},
      {{"--auto-nat="}, R"(invalid boolean value "" for -auto-nat: parse error)"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-port", "1", "-help", "-x"}, "flag: help requested"},
      {{"-x", "-help"}, "flag provided but not defined: -x"},  // the first problem is reported
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.fs.parse(c.args);
    ASSERT_TRUE(err) << testing::PrintToString(c.args);
    EXPECT_EQ(err.message(), c.message) << testing::PrintToString(c.args);
    // std::string makes this a comparison of contents, not of pointers. The check also runs for
    // the other messages, so an ordinary error must not pass for a help request.
    EXPECT_EQ(isHelpRequest(err), std::string(c.message) == "flag: help requested");
  }
}

TEST(FlagSet, BadValueLeavesTheFlagAlone) {
  Fixture f;
  // "0x" fails because no digit follows the prefix. parse assigns the value only after a good
  // conversion, so the default remains.
  EXPECT_TRUE(f.fs.parse({"-port", "0x"}));
  EXPECT_EQ(*f.port, 53);
  EXPECT_TRUE(f.fs.parse({"-poll-wait", "1"}));
  EXPECT_EQ(*f.pollWait, Duration(milliseconds(100)));
}

TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDefined) {
  FlagSet fs("p");
  bool* h = fs.addBool("h", false, "hosts");
  EXPECT_FALSE(fs.parse({"-h"}));
  EXPECT_TRUE(*h);
  // Defining "h" claims that name alone; "help" is still undefined and falls back to the built-in
  // request.
  EXPECT_EQ(fs.parse({"-help"}).message(), "flag: help requested");
}

TEST(FlagSet, RedefinitionReplacesTheEarlierFlag) {
  FlagSet fs("p");
  int64_t* first = fs.addInt("n", 1, "first");
  int64_t* second = fs.addInt("n", 2, "second");
  ASSERT_FALSE(fs.parse({"-n", "7"}));
  // The earlier flag is kept with its default, so reading through first is still valid; 7 went to
  // the flag that find returns.
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 7);
  EXPECT_EQ(fs.usage(), "Usage of p:\n  -n int\n    \tsecond (default 2)\n");
}

TEST(FlagSet, Usage) {
  FlagSet fs("vexlortcp-vpn-server");
  fs.addString("host", "0.0.0.0", "listen host");
  fs.addInt("port", 53, "listen TCP port");
  fs.addSecret("token", "shared token");
  fs.addDuration("poll-wait", milliseconds(100), "long-poll wait for a return packet");
  fs.addDuration("session-timeout", seconds(300), "idle VPN session timeout");
  fs.addDuration("zero-wait", Duration(0), "waits for nothing");
  fs.addBool("auto-nat", true, "configure NAT");
  fs.addBool("debug", false, "debug sessions and statistics");
  fs.addInt("tun-fd", -1, "existing TUN fd");
  fs.addInt("count", 0, "how many");
  fs.addString("tun", "", "interface \"name\"");
  // The default holds a quote, a backslash and a newline, which come out escaped. The help text
  // has a line break, and its second line must be indented like the first.
  fs.addString("quoted", "a\"b\\\n", "two\nlines");
  // Parsed values never change the defaults shown.
  ASSERT_FALSE(fs.parse({"-port", "99", "-token", "secret", "-host", "h"}));
  // Flags appear by name, not in the order added: auto-nat leads, and "tun" comes before "tun-fd".
  // Zero defaults, such as those of count and zero-wait, get no default text.
  EXPECT_EQ(fs.usage(),
            "Usage of vexlortcp-vpn-server:\n"
            "  -auto-nat\n"
            "    \tconfigure NAT (default true)\n"
            "  -count int\n"
            "    \thow many\n"
            "  -debug\n"
            "    \tdebug sessions and statistics\n"
            "  -host string\n"
            "    \tlisten host (default \"0.0.0.0\")\n"
            "  -poll-wait duration\n"
            "    \tlong-poll wait for a return packet (default 100ms)\n"
            "  -port int\n"
            "    \tlisten TCP port (default 53)\n"
            "  -quoted string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\\\\\\n\")\n"
            "  -session-timeout duration\n"
            "    \tidle VPN session timeout (default 5m0s)\n"
            "  -token string\n"
            "    \tshared token\n"
            "  -tun string\n"
            "    \tinterface \"name\"\n"
            "  -tun-fd int\n"
            "    \texisting TUN fd (default -1)\n"
            "  -zero-wait duration\n"
            "    \twaits for nothing\n");
}

TEST(FlagSet, SecretDefaultNeverShows) {
  FlagSet fs("p");
  // The returned pointer reaches the current value, and the test writes through it; usage must not
  // show what was written.
  std::string* token = fs.addSecret("token", "shared token");
  *token = "preset-by-caller";
  EXPECT_EQ(fs.usage(), "Usage of p:\n  -token string\n    \tshared token\n");
}

// Runs parseOrExit on the arguments in a child, with only one of stdout/stderr reaching the
// stream that the death test captures (stderr).
void runParseOrExit(std::vector<std::string> args, bool keepStdout) {
  int devnull = ::open("/dev/null", O_WRONLY);
  // The order of the two calls matters: stdout has to take over the captured stderr before stderr
  // is sent to /dev/null. Done the other way round, both would end up in /dev/null.
  if (keepStdout) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
  } else {
    ::dup2(devnull, STDOUT_FILENO);
  }
  Fixture f;
  std::vector<char*> argv;
  std::string program = "vpn-test";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null pointer, as argc does for main.
  f.fs.parseOrExit(static_cast<int>(argv.size() - 1), argv.data());
  // 42 differs from the 0 and 2 that parseOrExit uses, so this status proves that it returned.
  std::exit(42);  // parsed fine
}

// EXPECT_EXIT runs its statement in a child process, so the exit and the changed descriptors do
// not touch the test program. The pattern is matched against the child's stderr, and "^$" means
// that nothing was written there.
TEST(FlagSetDeathTest, ParseOrExit) {
  // Errors: the message, then the usage text, on stderr; status 2.
  EXPECT_EXIT(runParseOrExit({"-x"}, false), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of vpn-test:\n  -auto-nat\n");
  EXPECT_EXIT(runParseOrExit({"-port", "q"}, false), testing::ExitedWithCode(2),
              "^invalid value \"q\" for flag -port: parse error\nUsage of vpn-test:\n");
  // ...and nothing of it on stdout.
  EXPECT_EXIT(runParseOrExit({"-x"}, true), testing::ExitedWithCode(2), "^$");
  // Help: the usage text on stdout, nothing on stderr; status 0.
  EXPECT_EXIT(runParseOrExit({"-help"}, true), testing::ExitedWithCode(0),
              "^Usage of vpn-test:\n  -auto-nat\n(.|\n)*  -token string\n    \tshared token\n$");
  EXPECT_EXIT(runParseOrExit({"-h"}, false), testing::ExitedWithCode(0), "^$");
  // Success returns to the caller.
  EXPECT_EXIT(runParseOrExit({"-debug", "rest"}, false), testing::ExitedWithCode(42), "^$");
}

// The same flags as Fixture, defined from a table.
const FlagDef kTable[] = {
    textFlag("host", "0.0.0.0", "listen host"),
    intFlag("port", 53, "listen TCP port"),
    secretFlag("token", "shared token"),
    durationFlag("poll-wait", milliseconds(100), "long-poll wait"),
    boolFlag("auto-nat", true, "configure NAT"),
    boolFlag("debug", false, "debug sessions"),
    textFlag("route", "", "a network; repeatable"),
};

TEST(FlagTable, DefinesWhatTheAddCallsDefineAndReadsBackByName) {
  Fixture added;
  added.fs.addString("route", "", "a network; repeatable");
  FlagSet fromTable("vpn-test");
  fromTable.define(kTable);
  EXPECT_EQ(fromTable.usage(), added.fs.usage());

  EXPECT_EQ(fromTable.text("host"), "0.0.0.0");
  EXPECT_EQ(fromTable.integer("port"), 53);
  EXPECT_EQ(fromTable.duration("poll-wait"), milliseconds(100));
  EXPECT_TRUE(fromTable.boolean("auto-nat"));
  ASSERT_FALSE(fromTable.parse({"--port=8053", "--token", "s", "--poll-wait", "2s", "--auto-nat=false",
                                "--debug", "--route", "a", "-route=b", "--host", "h"}));
  EXPECT_EQ(fromTable.text("host"), "h");
  EXPECT_EQ(fromTable.text("token"), "s");
  EXPECT_EQ(fromTable.integer("port"), 8053);
  EXPECT_EQ(fromTable.duration("poll-wait"), seconds(2));
  EXPECT_FALSE(fromTable.boolean("auto-nat"));
  EXPECT_TRUE(fromTable.boolean("debug"));
  EXPECT_EQ(fromTable.text("route"), "b");
  EXPECT_EQ(fromTable.occurrences("route"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fromTable.occurrences("debug"), (std::vector<std::string>{"true"}));
  EXPECT_EQ(fromTable.occurrences("auto-nat"), (std::vector<std::string>{"false"}));
  EXPECT_EQ(fromTable.occurrences("port"), (std::vector<std::string>{"8053"}));
  EXPECT_TRUE(fromTable.occurrences("nonexistent").empty());

  for (const FlagDef& d : kTable) {
    EXPECT_EQ(d.kind() == FlagKind::Bool, d.name == "auto-nat" || d.name == "debug") << d.name;
  }
}

TEST(FlagTableDeathTest, ReadingAFlagAsAnotherKindIsABug) {
  FlagSet fs("vpn-test");
  fs.define(kTable);
  EXPECT_DEATH((void)fs.integer("host"), "flag -host is read as a kind it was not defined with");
  EXPECT_DEATH((void)fs.text("nonexistent"), "flag -nonexistent is read as a kind");
}

TEST(ScanFlagValues, FindsEveryOccurrenceAsTheTableReadsIt) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"--route", "10.0.0.0/8", "-route=192.0.2.0/24", "--route=2001:db8::/32"},
       {"10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32"}},
      // A boolean flag of the table takes no separate value, so the next argument is a flag again.
      {{"--debug", "--route", "a", "--auto-nat", "-route", "b"}, {"a", "b"}},
      {{"--debug=false", "--route", "a"}, {"a"}},
      // Another flag's value that looks like --route is that flag's value; so is the
      // argument after a flag the table does not know.
      {{"--host", "--route", "--route", "c"}, {"c"}},
      {{"--unknown", "--route", "--route", "d"}, {"d"}},
      // Scanning ends at "--" and at the first argument that is not a flag.
      {{"--route", "a", "--", "--route", "b"}, {"a"}},
      {{"--route", "a", "host", "--route", "b"}, {"a"}},
      {{"--route"}, {}},
      {{"--route=", "--routes", "x"}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanFlagValues(c.args, "route", kTable), c.want) << ::testing::PrintToString(c.args);
  }
}

struct IntCase {
  const char* text;
  int64_t value;
};

TEST(ParseInt64, Accepts) {
  // Many cases sit on the edges of the syntax: "0_1_0" is octal 010 and so 8, "0x_1F" has its
  // underscore right after the prefix, and a magnitude of 2^63 is accepted with a minus sign
  // alone.
  const IntCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"00", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"53", 53},
      {"010", 8},
      {"-010", -8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x1F", -31},
      {"0b101", 5},
      {"0B101", 5},
      {"0x_1F", 31},
      {"0x1_f", 31},
      {"0b_1_0_1", 5},
      {"0_7", 7},
      {"0_1_0", 8},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"0777777777777777777777", std::numeric_limits<int64_t>::max()},
      {"00000000000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = parseInt64(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

struct IntReject {
  const char* text;
  const char* message;
};

TEST(ParseInt64, Rejects) {
  // "08" fails because the leading 0 selects base 8, and "1e3" because e counts as 14 in base 10.
  // "0x_ffffffffffffffffff_" overflows first but ends in an underscore, so the syntax error is the
  // one reported.
  const IntReject cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"--1", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1a", "parse error"},
      {"08", "parse error"},
      {"09", "parse error"},
      {"0x", "parse error"},
      {"0X", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"-0x", "parse error"},
      {"0xg", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"1_000", "parse error"},  // no prefix, no underscores
      {"_1", "parse error"},
      {"0x__1", "parse error"},
      {"0x1_", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"0__7", "parse error"},
      {"1.5", "parse error"},
      {"1e3", "parse error"},
      {"\xef\xbc\x91", "parse error"},  // a full-width digit one
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
      {"0b" "11111111111111111111111111111111111111111111111111111111111111111", "value out of range"},
      // Bad syntax wins over size: a malformed number is never called out of range.
      {"99999999999999999999999x", "parse error"},
      {"0x_ffffffffffffffffff_", "parse error"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = parseInt64(c.text);
    // *r is evaluated just when the assertion fails, which is when there is a value to print.
    ASSERT_FALSE(r.ok()) << c.text << " parsed as " << *r;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ParseBool, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = parseBool(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = parseBool(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(*r) << f;
  }
  // Nothing is trimmed and other letter cases such as "tRUE" are refused. "01" fails too, although
  // parseInt64 would read it as 1.
  for (const char* bad : {"", "yes", "no", "tRUE", "TRue", "2", "true ", "on", "01"}) {
    Result<bool> r = parseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

}  // namespace
}  // namespace vx
