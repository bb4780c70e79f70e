// vexlortcp-vpn-client: the command line becomes options (options.h), which runClient runs.
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-client/client.h"
#include "cmd/vexlortcp-vpn-client/options.h"
#include "internal/common/output.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vx::client::ClientStart start = vx::client::readClientCommandLine(args, VEXLOR_VERSION);
  if (!start.out.empty()) vx::writeStdout(start.out);
  if (!start.err.empty()) vx::writeStderr(start.err);
  if (!start.options) return start.status;
  vx::client::runClient(*start.options);
}
