// The status record: what the launcher learns from the client's lines, the file, and what
// `status` says of it.
#include "cmd/vexlortcp-vpn-launch/status.h"

#include <gtest/gtest.h>

namespace vx::launch {
namespace {

TEST(StatusFile, LearnsFromTheClientsLinesAndReadsBackWhatItWrote) {
  StatusFile s("");  // no file
  TunnelRecord& r = s.record();
  r.tun = "vx0";
  r.server = "198.19.0.2:53";
  r.tls = true;
  r.ipv4 = "10.123.4.5";
  r.ipv6 = "fd7a:5665:786c:6f72::45";
  r.picked = true;
  r.routing = "default (policy routing: mark 0x766c, table 30316)";
  r.routes = {"198.51.100.0/24"};
  r.dns = {"10.0.0.53"};
  r.dnsMethod = "resolv.conf";
  s.setState(TunnelPhase::Starting, "");
  s.noteClientLine("VPN READY");
  EXPECT_EQ(r.state, TunnelPhase::Up);
  EXPECT_GT(r.upSince, 0);
  const char* idle = "STATS up_packets=0 down_packets=0 up_bytes=0 down_bytes=0 upload_chunk=65535 "
                     "download_chunk=65535 pollers=1 refused=0";
  r.lastReply = 1;
  s.noteClientLine(idle);
  EXPECT_GT(r.lastReply, 1) << "an idle tunnel that is up: its polls were answered";
  s.setState(TunnelPhase::Reconnecting, "server unreachable since 12:00:00, retrying");
  r.lastReply = 1;
  s.noteClientLine(idle);
  EXPECT_EQ(r.lastReply, 1) << "while the server is silent, counters that did not move tell of no answer";
  s.noteClientLine("STATS up_packets=3 down_packets=4 up_bytes=300 down_bytes=4000 upload_chunk=65535 "
                   "download_chunk=65535 pollers=1 refused=0");
  EXPECT_EQ(r.upBytes, 300u);
  EXPECT_EQ(r.downBytes, 4000u);
  EXPECT_EQ(r.upPackets, 3u);
  EXPECT_EQ(r.downPackets, 4u);
  EXPECT_GT(r.lastReply, 1);
  // The STATS line counts what was answered before the silence, but comes after its start:
  // the last reply is when the silence began, never later.
  const int64_t statsAt = r.lastReply;
  s.noteSilentSince(statsAt - 4);
  EXPECT_EQ(r.lastReply, statsAt - 4);
  s.noteSilentSince(statsAt);
  EXPECT_EQ(r.lastReply, statsAt - 4) << "an answer seen earlier stays";
  s.noteSession("1a2b3c4d");
  s.setState(TunnelPhase::Reconnecting, "client ended (exit status 1: VPN stopped: x\ny); next try in 2s");

  const TunnelRecord back = parseTunnelRecord(formatTunnelRecord(r));
  EXPECT_EQ(formatTunnelRecord(back), formatTunnelRecord(r));
  EXPECT_EQ(back.reason, "client ended (exit status 1: VPN stopped: x y); next try in 2s");
  EXPECT_EQ(back.state, TunnelPhase::Reconnecting);
  EXPECT_TRUE(back.picked);
  EXPECT_EQ(back.routes, std::vector<std::string>{"198.51.100.0/24"});

  const std::string shown = describeStatus(back, true, back.upSince + 65);
  for (const char* want : {"tunnel vx0: reconnecting (client ended", "server:     198.19.0.2:53 (TLS)",
                           "session:    1a2b3c4d, up since ", "(1m5s)",
                           "traffic:    up 300 bytes (3 packets), down 4000 bytes (4 packets)",
                           "last reply: ", "(picked at random)",
                           "routes:     default (policy routing: mark 0x766c, table 30316), 198.51.100.0/24",
                           "dns:        10.0.0.53 (resolv.conf)"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  // A record whose launcher is gone without saying so.
  const std::string killed = describeStatus(back, false, back.upSince + 65);
  EXPECT_NE(killed.find("tunnel vx0: stopped: its launcher (pid 0) ended without clearing up"), std::string::npos)
      << killed;
  EXPECT_EQ(killed.find("session:"), std::string::npos) << killed;
}

}  // namespace
}  // namespace vx::launch
