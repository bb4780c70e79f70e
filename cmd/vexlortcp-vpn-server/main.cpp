// vexlortcp-vpn-server: the command line becomes the options (or the program's end), and
// runServer runs them.
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/options.h"
#include "cmd/vexlortcp-vpn-server/server.h"
#include "internal/common/output.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vx::server::ServerStart start = vx::server::parseServerOptions(args, VEXLOR_VERSION);
  if (!start.options) {
    if (!start.out.empty()) vx::writeStdout(start.out);
    if (!start.err.empty()) vx::writeStderr(start.err);
    return start.status;
  }
  vx::server::runServer(*start.options);
}
