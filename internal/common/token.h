// The shared token of both programs comes from --token or from --token-file, so that it
// need not stand on a command line where every local user can read it. A file of several
// secrets (the server's --tokens-file) is read through readPrivateFile, which also checks
// who may read it.
#pragma once

#include <cstddef>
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

// The whole contents of a file of secrets, refused unless it is private to this user: the
// path itself is no symbolic link, it names a regular file owned by the effective user,
// and neither its group nor others may read or write it. At most maxBytes. Error texts
// begin with `flag` ("--tokens-file: ...") and name the path, never the contents.
Result<std::string> readPrivateFile(const std::string& flag, const std::string& path,
                                    size_t maxBytes);

}  // namespace vx
