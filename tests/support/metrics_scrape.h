// Plain HTTP to the server's metrics endpoint on loopback, with blocking sockets: a request
// and its whole reply, and a scrape read into its samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vx::testing {

// A connected TCP socket to 127.0.0.1:port, or -1. `source` (another loopback address
// such as "127.0.0.2") makes the connection come from there, as from another host.
int connectLoopback(uint16_t port, const char* source = nullptr);
// Everything the peer sends until it closes, or nullopt when it does not close in time.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds timeout);
bool sendAll(int fd, const std::string& s);
// One request, the whole reply.
std::optional<std::string> httpExchange(uint16_t port, const std::string& request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        const char* source = nullptr);
// The samples of a scrape ("name{labels}" -> value), or nullopt when it did not answer 200.
std::optional<std::map<std::string, uint64_t>> scrape(
    uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
    const char* source = nullptr);

}  // namespace vx::testing
