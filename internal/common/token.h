// The shared token of both programs comes from --token or from --token-file, so that it
// need not stand on a command line where every local user can read it.
#pragma once

#include <string>

#include "internal/common/error.h"

namespace vx {

// The token's source as given on the command line.
struct TokenSetting {
  std::string token;      // --token
  bool tokenSet = false;  // --token appeared
  std::string file;       // --token-file
  bool fileSet = false;   // --token-file appeared
};

// The token: --token's value, or the contents of --token-file with one trailing line feed
// removed. Giving both, or a file that cannot be read or holds nothing, is a configuration
// error. An empty result (neither given) is left to the caller's "required" check.
// No error text ever contains the token.
Result<std::string> resolveToken(const TokenSetting& s);

}  // namespace vx
