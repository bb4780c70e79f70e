// The servers a client may use: the list that --server-host gives (one host, as ever, or
// several, comma-separated, each with an optional port), the order OPEN tries them in,
// and the line that says which one a session opened on.
//
// The order: the list as written, from --server-start on and wrapping (ordered, the
// default), or shuffled once per start (random; --server-start then plays no part). OPEN
// goes down that order: each transport failure moves it to the next server, for six
// attempts or one per server when there are more, with OPEN's usual pauses. The server
// that answers OPEN holds the session, and every lane of the session (the pumps' too)
// stays on it. A launcher that starts the client again after its session ended passes
// --server-start with the place after the server that session opened on (the "VPN SERVER"
// line says it), so a restart moves on to the next server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/tls/tls.h"

namespace vx::client {

// One entry of --server-host: the host as the lanes resolve it, and its port.
struct ServerEntry {
  std::string host;
  int64_t port = 0;
  // "host:port", an IPv6 host in brackets, as the lanes dial it.
  std::string address() const;
};

// Each comma-separated entry: HOST, HOST:PORT, or [IPV6]:PORT (an IPv6 address with a
// port needs its brackets; one without a port is written bare and takes the default).
// An entry without a port takes `defaultPort`. A single host is read exactly as before the
// list existed: a bracketed host without a port keeps its brackets (and so never
// connects). Errors: an empty entry, a port that is not a number, "invalid server port".
Result<std::vector<ServerEntry>> parseServerList(std::string_view text, int64_t defaultPort);

enum class ServerOrder { kOrdered, kRandom };
// "ordered" or "random".
std::optional<ServerOrder> parseServerOrder(std::string_view text);

// A server of the session's list: where its lanes dial, and how they speak TLS to it
// (null: the base protocol in the clear).
struct ServerChoice {
  std::string address;
  std::shared_ptr<tls::ClientContext> tls;
};

// The places in the list in the order OPEN tries them: n entries, each once.
// `shuffleSeed` is used for the random order only.
std::vector<size_t> serverTryOrder(size_t n, ServerOrder order, int64_t start,
                                   uint64_t shuffleSeed);

// How many times OPEN is sent when it fails in transport: six, or once for each server
// when the list is longer.
int openAttempts(size_t servers);

// The line that says where a session with a list of servers opened (not printed for a
// single server): "VPN SERVER index=I addr=ADDR", I its place in the list as written.
std::string serverLine(size_t index, const std::string& address);
// The place the next start should begin at, read from such a line; nullopt for any other.
std::optional<int64_t> nextStartFromServerLine(std::string_view line);

}  // namespace vx::client
