// `vexlortcp-vpn-server sessions`: asks a running server's metrics endpoint for its session
// list (GET /sessions) and prints it, as a table or (--json) as the endpoint's JSON. A
// small blocking HTTP/1.1 client with one deadline for the whole exchange; it only ever
// talks to the address it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::server {

// What the command prints and its exit status: 0 with the list, 1 when the server could
// not be asked or did not answer with it, 2 for its own flags (with their usage text).
struct CommandEnd {
  std::string out;
  std::string err;
  int status = 0;
};
CommandEnd runSessionsCommand(const std::vector<std::string>& args);

// A whole HTTP/1.x reply as read until the server closed: its status and reason, and the
// body after the blank line. nullopt for anything else.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};
std::optional<HttpResponse> parseHttpResponse(std::string_view text);

}  // namespace vx::server
