// vexlortcp-vpn-launch: a verb (up, down, status: commands.h), or the command line becomes
// options (options.h), which runLauncher runs.
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-launch/commands.h"
#include "cmd/vexlortcp-vpn-launch/launcher.h"
#include "cmd/vexlortcp-vpn-launch/options.h"
#include "internal/common/output.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "dev"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && vx::launch::isVerb(args[0])) return vx::launch::runVerb(args, VEXLOR_VERSION);
  const vx::launch::LaunchStart start = vx::launch::readLaunchCommandLine(args, VEXLOR_VERSION);
  if (!start.out.empty()) vx::writeStdout(start.out);
  if (!start.err.empty()) vx::writeStderr(start.err);
  if (!start.options) return start.status;
  if (!start.warn.empty()) vx::writeStderr(start.warn);
  if (start.options->daemon) return vx::launch::runInBackground(*start.options);
  return vx::launch::runLauncher(*start.options);
}
