/*
 * Captures standard output around the logging calls and compares the text exactly: which switch
 * lets which line out, what a null record does, and how the STATS line renders uptime and
 * counters. The reporter coroutine runs on an io_context local to its test, so a tick can print
 * only while that test is running the context. Timed checks accept a range of line counts, since a
 * loaded machine may wake the timer late.
 */
#include "cmd/vexlortcp-vpn-server/diagnostics.h"

#include <gtest/gtest.h>

#include "cmd/vexlortcp-vpn-server/engine_test_util.h"

namespace vx::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

TEST(Diagnostics, SwitchesDecideWhatIsPrinted) {
  struct Case {
    bool enabled;
    bool packets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, false, ""},
      {false, true, "[PACKET] UP sid=ab seq=3 bytes=60\n"},
      {true, false, "[DEBUG] SESSION CLOSE sid=ab\n[ERROR] TUN read: boom 100%\n"},
      {true, true,
       "[DEBUG] SESSION CLOSE sid=ab\n[PACKET] UP sid=ab seq=3 bytes=60\n"
       "[ERROR] TUN read: boom 100%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("debug=") + (c.enabled ? "on" : "off") +
                 " packets=" + (c.packets ? "on" : "off"));
    debugStats d;
    d.enabled = c.enabled;
    d.packets = c.packets;
    StdoutCapture out;
    logf(&d, "SESSION CLOSE sid=%s", "ab");
    packetf(&d, "UP sid=%s seq=%d bytes=%d", "ab", 3, 60);
    errorf(&d, "TUN read: %s", "boom 100%");  // a value is never read as a format
    const std::string text = out.text();
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(d.errors.load(), 1u);  // counted whether printed or not
  }
}

TEST(Diagnostics, NoRecordDoesNothing) {
  StdoutCapture out;
  logf(nullptr, "x %d", 1);
  packetf(nullptr, "x %d", 1);
  errorf(nullptr, "x %d", 1);
  EXPECT_EQ(out.text(), "");
}

TEST(Diagnostics, StatsLine) {
  struct Case {
    std::chrono::nanoseconds uptime;
    const char* text;
  };
  // Rounding comes before formatting: 2500 ms becomes (2500 + 500) / 1000 = 3 s, while 89400 ms
  // falls to 89 s and shows as 1m29s.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {499ms, "0s"},
      {500ms, "1s"},
      {1500ms, "2s"},
      {2500ms, "3s"},
      {89400ms, "1m29s"},
      {3610s, "1h0m10s"},
      {300s, "5m0s"},
  };
  debugStats d;
  for (const auto& c : cases) {
    EXPECT_EQ(statsLine(d, c.uptime),
              std::string("[DEBUG] STATS uptime=") + c.text +
                  " conns=0 sessions=0 up_packets=0 down_packets=0 up_bytes=0 down_bytes=0 "
                  "dropped=0 errors=0\n");
  }
  d.activeConns = 3;
  // The gauges are signed, so a count below zero must print as -1 and not as a huge unsigned
  // number.
  d.activeSessions = -1;
  d.upPackets = 4;
  d.downPackets = 5;
  d.upBytes = 6000000000ull;  // beyond 32 bits
  d.downBytes = 7;
  d.dropped = 8;
  // The debug switch is off here, so the nine calls print nothing but still raise the counter.
  for (int i = 0; i < 9; ++i) errorf(&d, "e");
  EXPECT_EQ(statsLine(d, 10s),
            "[DEBUG] STATS uptime=10s conns=3 sessions=-1 up_packets=4 down_packets=5 "
            "up_bytes=6000000000 down_bytes=7 dropped=8 errors=9\n");
}

TEST(Diagnostics, ReporterWaitsOneIntervalThenRepeats) {
  asio::io_context io;
  debugStats d;
  d.enabled = true;
  StdoutCapture out;
  asio::co_spawn(io, statsLoop(d, 80ms), asio::detached);
  io.run_for(40ms);
  const std::string early = out.text();

  StdoutCapture later;
  io.run_for(220ms);  // ticks at 80, 160 and 240 ms
  const std::string text = later.text();
  io.stop();

  EXPECT_EQ(early, "");
  size_t lines = 0;
  // Stepping p by one moves past the match just counted; otherwise find would return the same
  // position forever.
  for (size_t p = 0; (p = text.find("[DEBUG] STATS uptime=", p)) != std::string::npos; ++p) {
    ++lines;
  }
  // The context runs for about 260 ms in all, so the tick at 320 ms is out of reach and a late
  // wake-up may cost one of the three.
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 3u);
}

TEST(Diagnostics, ReporterWithoutIntervalEndsAtOnce) {
  for (Duration interval : {Duration(0), Duration(-1s)}) {
    asio::io_context io;
    debugStats d;
    bool ended = false;
    asio::co_spawn(io, statsLoop(d, interval), [&](std::exception_ptr) { ended = true; });
    io.run_for(1s);  // returns as soon as there is no work left
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace vx::server
