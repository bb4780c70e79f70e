// vexlortcp-vpn-server: the command line becomes the options (or the program's end), and
// runServer runs them. `vexlortcp-vpn-server sessions ...` is the session list of a running
// server instead (sessions_command.h).
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/options.h"
#include "cmd/vexlortcp-vpn-server/server.h"
#include "cmd/vexlortcp-vpn-server/sessions_command.h"
#include "internal/common/output.h"

#ifndef VEXLOR_VERSION
// It must be a string literal, because the --version line joins it to the program name by placing
// the two literals side by side.
#define VEXLOR_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A server's command line is flags only: a first argument that is a word was never one.
  if (!args.empty() && args[0] == "sessions") {
    const vx::server::CommandEnd end =
        vx::server::runSessionsCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!end.out.empty()) vx::writeStdout(end.out);
    if (!end.err.empty()) vx::writeStderr(end.err);
    return end.status;
  }
  vx::server::ServerStart start = vx::server::parseServerOptions(args, VEXLOR_VERSION);
  if (!start.options) {
    if (!start.out.empty()) vx::writeStdout(start.out);
    if (!start.err.empty()) vx::writeStderr(start.err);
    return start.status;
  }
  vx::server::runServer(*start.options);
}
