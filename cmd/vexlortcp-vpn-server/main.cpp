// vexlortcp-vpn-server: reads and checks the flags, then hands over to runServer.
#include <string>

#include "cmd/vexlortcp-vpn-server/metrics_http.h"
#include "cmd/vexlortcp-vpn-server/server.h"
#include "internal/common/flags.h"
#include "internal/common/output.h"
#include "internal/common/token.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  vx::server::ServerOptions o;
  vx::FlagSet fs("vexlortcp-vpn-server");
  std::string* host = fs.addString("host", o.host, "listen host");
  int64_t* port = fs.addInt("port", o.port, "listen TCP port");
  std::string* token = fs.addSecret("token", "shared token");
  std::string* tokenFile = fs.addString(
      "token-file", "", "file holding the shared token (one trailing line feed is ignored); not with --token");
  int64_t* maxConns =
      fs.addInt("max-connections", o.maxConnections, "maximum simultaneous TCP/53 connections");
  vx::Duration* evictAfter = fs.addDuration(
      "evict-idle-after", o.evictIdleAfter,
      "when every connection slot is taken, a new connection takes the slot of the oldest one "
      "that has carried no valid VPN request for this long; 0 never");
  int64_t* chunkMax =
      fs.addInt("chunk-max", o.chunkMax, "maximum VPN fragment payload bytes (32-65535)");
  int64_t* buffered = fs.addInt("vpn-buffered-packets", o.bufferedPackets,
                                "maximum queued return IP packets per client");
  int64_t* bufferedBytes = fs.addInt(
      "vpn-buffered-bytes", vx::server::machineMemory() / 8,
      "maximum bytes of queued return IP packets of all clients together; 0 for no limit");
  int64_t* perAddress = fs.addInt("max-sessions-per-address", o.maxSessionsPerAddress,
                                  "maximum VPN sessions opened from one client address; 0 for no limit");
  vx::Duration* pollWait =
      fs.addDuration("poll-wait", o.pollWait, "long-poll wait for a return packet");
  vx::Duration* sessionTimeout =
      fs.addDuration("session-timeout", o.sessionTimeout, "idle VPN session timeout");
  std::string* tun = fs.addString("tun", o.tun, "Linux TUN interface name");
  int64_t* mtu = fs.addInt("mtu", o.mtu, "server TUN MTU");
  bool* autoNAT = fs.addBool("auto-nat", o.autoNAT,
                             "configure IPv4/IPv6 forwarding and iptables MASQUERADE");
  bool* bulk = fs.addBool("bulk", o.bulk,
                          "answer clients that ask for bulk mode (many packets per round trip)");
  bool* allowPrivate = fs.addBool("allow-private", o.allowPrivate,
                                  "allow VPN clients to access private/link-local destinations");
  bool* mockEcho = fs.addBool(
      "mock-echo", o.mockEcho,
      "test mode: echo client IP packets back instead of using Linux TUN/NAT");
  bool* debug = fs.addBool("debug", o.debug, "debug sessions and statistics");
  bool* debugPackets = fs.addBool("debug-packets", o.debugPackets, "very verbose per-IP-packet logging");
  vx::Duration* statsInterval = fs.addDuration("debug-stats-interval", o.debugStatsInterval,
                                               "debug statistics interval; 0 disables");
  std::string* metricsListen = fs.addString(
      "metrics-listen", "", "HOST:PORT for an HTTP endpoint with Prometheus metrics at /metrics; off when empty");
  std::string* tlsCert = fs.addString("tls-cert", "", "TLS certificate chain (PEM); with --tls-key turns TLS on");
  std::string* tlsKey = fs.addString("tls-key", "", "TLS private key (PEM) of --tls-cert");
  bool* tlsRequired = fs.addBool("tls-required", false, "close connections that do not start TLS");
  bool* version = fs.addBool("version", false, "print the version and exit");
  fs.parseOrExit(argc, argv);

  if (*version) {
    vx::printLine("vexlortcp-vpn-server " VEXLOR_VERSION);
    return 0;
  }

  // Configuration errors end the program before anything touches the host.
  if (*chunkMax < 32 || *chunkMax > 65535) {
    vx::printErrLine("--chunk-max must be 32-65535");
    return 2;
  }
  if (*mtu < 576 || *mtu > 9000) {
    vx::printErrLine("--mtu must be 576-9000");
    return 2;
  }
  vx::Result<std::string> secret = vx::resolveToken(
      {*token, fs.isSet("token"), *tokenFile, fs.isSet("token-file")});
  if (!secret) {
    vx::printErrLine(secret.error().message());
    return 2;
  }
  if (secret->empty()) {
    vx::writeStderr("--token is required\n" + fs.usage());
    return 2;
  }
  if (*maxConns < 0) {
    vx::printErrLine("--max-connections must be 0 or more");
    return 2;
  }

  if (!metricsListen->empty()) {
    vx::Result<vx::server::MetricsListen> m = vx::server::parseMetricsListen(*metricsListen);
    if (!m) {
      vx::printErrLine(m.error().message());
      return 2;
    }
    o.metricsHost = m->host;
    o.metricsPort = m->port;
  }

  o.version = VEXLOR_VERSION;

  if (tlsCert->empty() != tlsKey->empty()) {
    vx::printErrLine("--tls-cert and --tls-key go together: give both or neither");
    return 2;
  }
  if (*tlsRequired && tlsCert->empty()) {
    vx::printErrLine("--tls-required needs --tls-cert and --tls-key");
    return 2;
  }
  if (!tlsCert->empty()) {
    vx::Result<std::shared_ptr<vx::tls::ServerContext>> ctx =
        vx::tls::ServerContext::load(*tlsCert, *tlsKey);
    if (!ctx) {
      vx::printErrLine(ctx.error().message());
      return 2;
    }
    o.tls = std::move(ctx).value();
    o.tlsCertFile = *tlsCert;
    o.tlsRequired = *tlsRequired;
  }

  o.host = *host;
  o.port = *port;
  o.token = *secret;
  o.maxConnections = *maxConns;
  o.evictIdleAfter = *evictAfter;
  o.chunkMax = *chunkMax;
  o.bufferedPackets = *buffered;
  o.bufferedBytes = *bufferedBytes;
  o.maxSessionsPerAddress = *perAddress;
  o.pollWait = *pollWait;
  o.sessionTimeout = *sessionTimeout;
  o.tun = *tun;
  o.mtu = *mtu;
  o.autoNAT = *autoNAT;
  o.allowPrivate = *allowPrivate;
  o.bulk = *bulk;
  o.mockEcho = *mockEcho;
  o.debug = *debug;
  o.debugPackets = *debugPackets;
  o.debugStatsInterval = *statsInterval;

  vx::server::raiseOpenFileLimit();
  vx::server::runServer(o);
}
