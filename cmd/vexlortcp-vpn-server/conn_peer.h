// Who a connection's client is: the address its socket came from or, behind a trusted
// load balancer, the client that the balancer's PROXY header names (--proxy-protocol).
// Everything that asks for a connection's peer (the sessions it may open, the slot rules,
// the log lines) reads the one ConnPeer of the connection (Conn::peer()).
//
// With --proxy-protocol a connection from a balancer in --proxy-from must begin with a
// header, and one from anyone else is served as without the flag unless it begins with a
// header, which only a listed balancer may send. The header is read under the connection's
// first deadline and byte-exact: what follows it (a request frame, a TLS record) stays on
// the stream for the connection's own reader.
//
// Threading: readProxyHeader runs in the connection's coroutine, on its io_context, before
// anything else reads the stream. The counters are atomics shared by every connection.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <string>

#include "cmd/vexlortcp-vpn-server/conn_stream.h"
#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/proxy_header.h"
#include "internal/common/ipaddr.h"
#include "internal/protocol/deadline.h"

namespace vx::server {

struct ConnPeer {
  IPAddr addr;                   // invalid: the peer was gone before it could be asked
  std::string text = "unknown";  // "host:port", an IPv6 host in brackets
};

// A peer's address without its port; an IPv4 client of a dual-stack listener as IPv4.
IPAddr peerAddress(const asio::ip::tcp::endpoint& ep);

// "host:port" of a peer, an IPv6 host in brackets; an IPv4 client reaching a dual-stack
// listener is shown with its IPv4 address.
std::string peerText(const asio::ip::tcp::endpoint& ep);

// The peer of an accepted socket.
ConnPeer connPeer(const asio::ip::tcp::endpoint& ep);

// PROXY headers on the port: shared by every connection, and so are its counters.
struct ConnProxy {
  ProxySources from;  // the balancers that may (and must) send a header
  proxyCounters counts;
};

// How soon the first bytes of a connection from outside --proxy-from are looked at again
// when they are only the start of a header's signature, until they say header or not.
inline constexpr auto kProxySignatureRecheck = std::chrono::milliseconds(5);

// Reads the PROXY header of a connection whose peer is `peer` (the socket's) from `stream`
// under `deadline`. False: the connection is to be closed (refused and counted, or it
// ended or timed out on the way). True: go on with the stream; a header from a listed
// balancer that names a client has made that client the peer.
asio::awaitable<bool> readProxyHeader(ConnStream& stream,
                                      protocol::Deadline<asio::ip::tcp::socket>& deadline,
                                      ConnPeer& peer, ConnProxy& proxy, debugStats* debug);

}  // namespace vx::server
