// Threads and counters: see conn_peer.h.
#include "cmd/vexlortcp-vpn-server/conn_peer.h"

#include <algorithm>
#include <vector>

#include <asio/experimental/as_tuple.hpp>

namespace vx::server {

IPAddr peerAddress(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v4()) return IPAddr::v4(a.to_v4().to_bytes().data());
  const auto b = a.to_v6().to_bytes();
  if (a.to_v6().is_v4_mapped()) return IPAddr::v4(b.data() + 12);
  return IPAddr::v6(b.data());
}

std::string peerText(const asio::ip::tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  IPAddr ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    ip = IPAddr::v4(b.data());
  } else {
    const asio::ip::address_v6 v6 = a.to_v6();
    const auto b = v6.to_bytes();
    if (v6.is_v4_mapped()) {
      ip = IPAddr::v4(b.data() + 12);
    } else {
      std::string zone;
      if (v6.scope_id() != 0) {
        // The zone's text as the system prints it ("%eth0" or a number).
        const std::string s = v6.to_string();
        const size_t pct = s.find('%');
        if (pct != std::string::npos) zone = s.substr(pct + 1);
      }
      ip = IPAddr::v6(b.data(), zone);
    }
  }
  return joinHostPort(ip.toString(), std::to_string(ep.port()));
}

ConnPeer connPeer(const asio::ip::tcp::endpoint& ep) { return {peerAddress(ep), peerText(ep)}; }

namespace {

using Socket = asio::ip::tcp::socket;

// A failure of the stream while the header was awaited, reported as the connection reports
// a read failure: nothing for a peer that closed before sending anything or a close on this
// side. From a balancer (`counts` set) a time-out, or a header cut short, is counted.
void reportStreamFailure(const Error& e, bool started, const ConnPeer& peer,
                         proxyCounters* counts, debugStats* debug) {
  if (e.is(ErrKind::ClosedConnection)) return;
  if (e.is(ErrKind::EndOfStream) && !started) return;
  if (counts != nullptr) {
    if (e.is(ErrKind::Timeout)) {
      counts->timedOut.fetch_add(1, std::memory_order_relaxed);
    } else if (started) {
      counts->malformed.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const std::string text = e.is(ErrKind::EndOfStream) ? "unexpected EOF" : e.message();
  errorf(debug, "peer=%s read: %s", peer.text.c_str(), text.c_str());
}

Error classify(const Error& e, const protocol::Deadline<Socket>& deadline, const ConnStream& s) {
  if (!e) return e;
  if (deadline.expired()) return timeoutError();
  if (!s.isOpen()) return closedConnectionError();
  return e;
}

// A connection from outside --proxy-from: served as without the flag, unless its first
// bytes are a header's signature. Nothing is taken off the stream.
asio::awaitable<bool> refuseForeignHeader(ConnStream& stream, protocol::Deadline<Socket>& deadline,
                                          const ConnPeer& peer, ConnProxy& proxy,
                                          debugStats* debug) {
  uint8_t first[12];
  asio::steady_timer recheck(stream.socket().get_executor());
  for (;;) {
    Result<size_t> n = co_await stream.peek(first);
    if (!n) {
      reportStreamFailure(classify(n.error(), deadline, stream), false, peer, nullptr, debug);
      co_return false;
    }
    switch (proxySignature(std::span<const uint8_t>(first, *n))) {
      case ProxySignature::kNo:
        co_return true;
      case ProxySignature::kYes:
        proxy.counts.untrusted.fetch_add(1, std::memory_order_relaxed);
        logf(debug, "peer=%s closed: a PROXY header from a source not in --proxy-from",
             peer.text.c_str());
        co_return false;
      case ProxySignature::kUnknown:
        break;
    }
    // A few bytes of a signature and no more yet: rare (a balancer sends its header in one
    // piece), so a short pause beats waking on bytes that are already there.
    recheck.expires_after(kProxySignatureRecheck);
    (void)co_await recheck.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (deadline.expired() || !stream.isOpen()) {
      reportStreamFailure(classify(timeoutError(), deadline, stream), true, peer, nullptr, debug);
      co_return false;
    }
  }
}

}  // namespace

asio::awaitable<bool> readProxyHeader(ConnStream& stream, protocol::Deadline<Socket>& deadline,
                                      ConnPeer& peer, ConnProxy& proxy, debugStats* debug) {
  if (!peer.addr.valid() || !proxy.from.contains(peer.addr)) {
    co_return co_await refuseForeignHeader(stream, deadline, peer, proxy, debug);
  }
  // From a balancer: the header, taken as its bytes arrive. Each peek sees the stream from
  // where the header so far ends; a scan that needs more means all of those bytes are the
  // header's, so they are taken and nothing past the header ever is.
  constexpr size_t kMax = kProxyV2FixedBytes + kProxyV2MaxBody;
  std::vector<uint8_t> have;
  std::vector<uint8_t> seen(kMax);
  for (;;) {
    Result<size_t> n = co_await stream.peek(std::span<uint8_t>(seen.data(), kMax - have.size()));
    if (!n) {
      reportStreamFailure(classify(n.error(), deadline, stream), !have.empty(), peer, &proxy.counts,
                          debug);
      co_return false;
    }
    const size_t before = have.size();
    have.insert(have.end(), seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(*n));
    const ProxyScan s = scanProxyHeader(have);
    switch (s.state) {
      case ProxyScan::State::kNotProxy:
        proxy.counts.missing.fetch_add(1, std::memory_order_relaxed);
        logf(debug, "peer=%s closed: a balancer in --proxy-from sent no PROXY header",
             peer.text.c_str());
        co_return false;
      case ProxyScan::State::kInvalid:
        proxy.counts.malformed.fetch_add(1, std::memory_order_relaxed);
        errorf(debug, "peer=%s %s", peer.text.c_str(), s.error.c_str());
        co_return false;
      case ProxyScan::State::kNeedMore:
        if (Error e = stream.skip(*n)) {
          reportStreamFailure(classify(e, deadline, stream), true, peer, &proxy.counts, debug);
          co_return false;
        }
        continue;
      case ProxyScan::State::kComplete:
        break;
    }
    if (Error e = stream.skip(s.header.length - before)) {
      reportStreamFailure(classify(e, deadline, stream), true, peer, &proxy.counts, debug);
      co_return false;
    }
    proxy.counts.accepted.fetch_add(1, std::memory_order_relaxed);
    const ProxyHeader& h = s.header;
    if (h.local) {
      logf(debug, "peer=%s PROXY v%d header names no client: the balancer's own connection",
           peer.text.c_str(), h.version);
      co_return true;
    }
    const std::string balancer = peer.text;
    peer.addr = h.source;
    peer.text = joinHostPort(h.source.toString(), std::to_string(h.sourcePort));
    logf(debug, "peer=%s via %s (PROXY v%d)", peer.text.c_str(), balancer.c_str(), h.version);
    co_return true;
  }
}

}  // namespace vx::server
