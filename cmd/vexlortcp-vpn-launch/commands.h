// The three verbs of the launcher: `up NAME|FILE` runs the tunnel of a configuration file
// (config.h) in the foreground, or in the background once it is up when asked; `down
// NAME|FILE` stops its launcher and removes everything it made, also after a crash;
// `status [NAME|FILE]` prints the tunnel's status record. A NAME is /etc/vexlortcp/NAME.conf;
// anything with a "/" is a file's path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-launch/options.h"

namespace vx::launch {

inline constexpr const char* kConfigDir = "/etc/vexlortcp";

// True for a first argument that is a verb.
bool isVerb(const std::string& arg);

// The configuration file for NAME or a path; an error for a name that is neither.
Result<std::string> configPathFor(const std::string& nameOrPath);

// Runs the verb in args[0] with its arguments; the program's exit status.
int runVerb(const std::vector<std::string>& args, std::string_view version);

// Runs the launcher in the background: returns once the tunnel is up (0), or its
// launcher ended (its status), or 30 s went by without it coming up (1: it goes on).
int runInBackground(const LaunchOptions& o);

}  // namespace vx::launch
