// The session list's two forms: JSON with every field, escaped whatever it holds, and the
// table whose columns line up.
#include "cmd/vexlortcp-vpn-server/session_list.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::server {
namespace {

using namespace std::chrono_literals;

SessionSnapshot sample() {
  SessionSnapshot s;
  s.id = "0a1b2c3d";
  s.name = "alice";
  s.peer = "203.0.113.5:40312";
  s.ipv4 = "10.123.0.2";
  s.ipv6 = "fd7a:5665:786c:6f72::2";
  s.openedAt = std::chrono::system_clock::time_point(1714557603s);  // 2024-05-01 10:00:03 UTC
  s.upBytes = 1536;
  s.upPackets = 3;
  s.downBytes = 5u << 20;
  s.downPackets = 4000;
  s.idleSeconds = 2.25;
  s.bulk = true;
  s.tls = true;
  return s;
}

TEST(SessionList, JSONHasEveryField) {
  SessionSnapshot unnamed = sample();
  unnamed.name = "";
  unnamed.bulk = false;
  unnamed.tls = false;
  unnamed.idleSeconds = 75;
  EXPECT_EQ(sessionsJSON({sample(), unnamed}),
            "{\"sessions\":["
            "{\"id\":\"0a1b2c3d\",\"name\":\"alice\",\"peer\":\"203.0.113.5:40312\","
            "\"ipv4\":\"10.123.0.2\",\"ipv6\":\"fd7a:5665:786c:6f72::2\","
            "\"opened_at\":\"2024-05-01T10:00:03Z\",\"up_bytes\":1536,\"up_packets\":3,"
            "\"down_bytes\":5242880,\"down_packets\":4000,\"idle_seconds\":2.2,\"mode\":\"bulk\","
            "\"tls\":true},"
            "{\"id\":\"0a1b2c3d\",\"name\":\"\",\"peer\":\"203.0.113.5:40312\","
            "\"ipv4\":\"10.123.0.2\",\"ipv6\":\"fd7a:5665:786c:6f72::2\","
            "\"opened_at\":\"2024-05-01T10:00:03Z\",\"up_bytes\":1536,\"up_packets\":3,"
            "\"down_bytes\":5242880,\"down_packets\":4000,\"idle_seconds\":75.0,\"mode\":\"base\","
            "\"tls\":false}]}\n");
  EXPECT_EQ(sessionsJSON({}), "{\"sessions\":[]}\n");
  // Text that is not ours is escaped all the same.
  SessionSnapshot odd = sample();
  odd.peer = "a\"b\\c\n\x01";
  const std::string json = sessionsJSON({odd});
  EXPECT_NE(json.find(R"("peer":"a\"b\\c\n\u0001")"), std::string::npos) << json;
}

TEST(SessionList, TableLinesUp) {
  SessionSnapshot bob = sample();
  bob.id = "ffee0011";
  bob.name = "";
  bob.peer = "[2001:db8::7]:5000";
  bob.upBytes = 0;
  bob.downBytes = 1023;
  bob.idleSeconds = 3725;
  bob.bulk = false;
  bob.tls = false;
  EXPECT_EQ(sessionsTable({sample(), bob}),
            "ID        NAME   PEER                IPV4        IPV6                    OPENED (UTC)         UP       DOWN     IDLE   MODE  TLS\n"
            "0a1b2c3d  alice  203.0.113.5:40312   10.123.0.2  fd7a:5665:786c:6f72::2  2024-05-01 10:00:03  1.5 KiB  5.0 MiB  2s     bulk  yes\n"
            "ffee0011  -      [2001:db8::7]:5000  10.123.0.2  fd7a:5665:786c:6f72::2  2024-05-01 10:00:03  0 B      1023 B   1h02m  base  no\n");
  EXPECT_EQ(sessionsTable({}), "no sessions\n");
}

TEST(SessionList, BytesForAPerson) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"}, {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(humanBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace vx::server
