// The client program: flags, start-up checks, the TUN descriptor, the session, the signal
// watcher, the supervisor and the exit path. main() only calls clientMain().
#pragma once

#include <string>

namespace vx::client {

// Runs the whole program and returns its exit status (configuration errors and -h exit
// from inside, with status 2 and 0).
int clientMain(int argc, char** argv, const std::string& version);

}  // namespace vx::client
