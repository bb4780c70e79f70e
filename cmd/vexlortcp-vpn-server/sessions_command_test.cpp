// The sessions command's own side: the replies it understands, and its flags.
#include "cmd/vexlortcp-vpn-server/sessions_command.h"

#include <string>

#include <gtest/gtest.h>

namespace vx::server {
namespace {

TEST(SessionsCommand, ReadsAWholeReply) {
  struct Case {
    std::string text;
    bool ok;
    int status;
    std::string reason, body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 200, "OK", "abc"},
      {"HTTP/1.0 404 Not Found\r\n\r\n", true, 404, "Not Found", ""},
      {"HTTP/1.1 503 Service Unavailable\r\nX: y\r\n\r\nstopping\n", true, 503,
       "Service Unavailable", "stopping\n"},
      {"HTTP/1.1 200 OK\r\n", false, 0, "", ""},        // cut before the blank line
      {"SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", ""},    // not HTTP
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", ""},    // no status code
      {"HTTP/1.1 099 Odd\r\n\r\n", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto r = parseHttpResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(SessionsCommand, ItsFlags) {
  const CommandEnd help = runSessionsCommand({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("-metrics-listen string"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(default \"127.0.0.1:9153\")"), std::string::npos) << help.out;
  const CommandEnd bad = runSessionsCommand({"--metrics-listen=9153"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "--metrics-listen 9153: want HOST:PORT, [IPV6]:PORT or :PORT\n");
  const CommandEnd unknown = runSessionsCommand({"--token=x"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -token\n", 0), 0u) << unknown.err;
}

}  // namespace
}  // namespace vx::server
