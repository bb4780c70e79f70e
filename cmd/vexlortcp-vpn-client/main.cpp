// vexlortcp-vpn-client: reads and checks the flags, then hands over to runClient.
#include <cstdlib>
#include <string>

#include "cmd/vexlortcp-vpn-client/client.h"
#include "internal/common/address_plan.h"
#include "internal/common/flags.h"
#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/common/token.h"

#ifndef VEXLOR_VERSION
#define VEXLOR_VERSION "unknown"
#endif

namespace {

[[noreturn]] void configError(const std::string& line) {
  vx::printErrLine(line);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using vx::client::ClientOptions;
  ClientOptions o;
  vx::client::vpnClientOptions& s = o.session;
  vx::FlagSet flags("vexlortcp-vpn-client");
  std::string* serverHost = flags.addString("server-host", "", "VexlorTCP VPN server host/IP");
  int64_t* serverPort = flags.addInt("server-port", 53, "VexlorTCP VPN server TCP port");
  std::string* token = flags.addSecret("token", "shared token");
  // The command line is readable by every local user; a file need not be.
  std::string* tokenFile = flags.addString(
      "token-file", "",
      "file holding the shared token (one trailing line feed is ignored); not with --token");
  std::string* tunFdSocket = flags.addString(
      "tun-fd-socket", "", "Unix socket path used by Android to pass the VpnService TUN fd");
  int64_t* tunFd = flags.addInt("tun-fd", -1, "existing TUN fd for testing/non-Android use");
  std::string* vpnIPv4 = flags.addString("vpn-ipv4", vx::addrplan::kClientIPv4Text,
                                         "client VPN IPv4 address");
  std::string* vpnIPv6 =
      flags.addString("vpn-ipv6", vx::addrplan::kClientIPv6Text, "client VPN IPv6 address");
  int64_t* vpnMTU = flags.addInt("vpn-mtu", s.mtu, "VPN interface MTU");
  int64_t* chunkMax = flags.addInt("chunk-max", s.chunkMax, "maximum adaptive record bytes");
  int64_t* chunkMin = flags.addInt("chunk-min", s.chunkMin, "minimum adaptive record bytes");
  int64_t* chunkStart =
      flags.addInt("chunk-start", s.chunkStart, "starting record bytes; app sets this equal to max");
  int64_t* chunkGrowAfter = flags.addInt("chunk-grow-after", s.chunkGrowAfter,
                                         "full successful records before increasing chunk size");
  vx::Duration* chunkTimeout =
      flags.addDuration("chunk-timeout", s.timeout, "framed transaction timeout");
  int64_t* chunkReconnectEvery = flags.addInt(
      "chunk-reconnect-every", s.reconnectEvery,
      "reconnect a TCP/53 lane after this many transactions; 0 keeps it open (the default with --bulk)");
  bool* chunkAdaptLog = flags.addBool("chunk-adapt-log", false, "log adaptive chunk changes");
  std::string* sessionFile = flags.addString(
      "session-file", "",
      "note the open session in this owner-only file, removed once CLOSE is answered, so that "
      "a launcher can close a session that a crash left behind");
  bool* bulk = flags.addBool(
      "bulk", false,
      "ask the server for bulk mode (many packets per round trip); a base server keeps the base protocol");
  bool* useTLS = flags.addBool(
      "tls", false, "speak TLS to the server, checked against the system's trusted CAs");
  std::string* tlsCA = flags.addString("tls-ca", "", "with --tls: trust the CAs in this PEM file instead");
  std::string* tlsServerName = flags.addString(
      "tls-server-name", "", "with --tls: the name the certificate must carry (default: --server-host)");
  std::string* tlsPin = flags.addString(
      "tls-pin", "",
      "with --tls: the SHA-256 of the server's public key (hex); accepts a self-signed server");
  bool* showVersion = flags.addBool("version", false, "print the program name and version and exit");
  flags.parseOrExit(argc, argv);

  if (*showVersion) {
    vx::printLine("vexlortcp-vpn-client " VEXLOR_VERSION);
    return 0;
  }

  // The checks in this order; the first that fails ends the program with status 2.
  if (serverHost->empty()) configError("--server-host is required");
  if (*serverPort < 1 || *serverPort > 65535) configError("invalid server port");
  vx::Result<std::string> secret =
      vx::resolveToken({*token, flags.isSet("token"), *tokenFile, flags.isSet("token-file")});
  if (!secret) configError(secret.error().message());
  if (secret->empty()) configError("--token is required\n" + flags.usage());
  if (*chunkMin < 32 || *chunkMax > 65535 || *chunkMin > *chunkMax) {
    configError("chunks must satisfy 32 <= min <= max <= 65535");
  }
  int64_t start = *chunkStart;
  if (start < *chunkMin) start = *chunkMin;
  if (start > *chunkMax) start = *chunkMax;
  std::optional<vx::IPAddr> ipv4 = vx::IPAddr::parse(*vpnIPv4);
  if (!ipv4 || !ipv4->is4()) configError("invalid --vpn-ipv4");
  std::optional<vx::IPAddr> ipv6 = vx::IPAddr::parse(*vpnIPv6);
  if (!ipv6 || ipv6->is4()) configError("invalid --vpn-ipv6");
  if (*tunFd < 0 && tunFdSocket->empty()) {
#if defined(__linux__) && !defined(__ANDROID__)
    // Alone on Linux there is no app to hand over a descriptor: the launcher is that app.
    configError(
        "--tun-fd-socket is required on Android\n"
        "on Linux, start the client through vexlortcp-vpn-launch, which makes the TUN "
        "interface and passes it with --tun-fd: vexlortcp-vpn-launch [launcher flags] -- "
        "--server-host HOST --token-file FILE");
#else
    configError("--tun-fd-socket is required on Android");
#endif
  }

  if (!*useTLS && (!tlsCA->empty() || !tlsServerName->empty() || !tlsPin->empty())) {
    configError("--tls-ca, --tls-server-name and --tls-pin need --tls");
  }
  if (*useTLS) {
    vx::tls::ClientOptions to;
    to.serverName = tlsServerName->empty() ? *serverHost : *tlsServerName;
    to.caFile = *tlsCA;
    if (!tlsPin->empty()) {
      vx::Result<vx::tls::Pin> pin = vx::tls::parsePin(*tlsPin);
      if (!pin) configError("--tls-pin: " + pin.error().message());
      to.pin = pin.value();
    }
    vx::Result<std::shared_ptr<vx::tls::ClientContext>> ctx =
        vx::tls::ClientContext::make(std::move(to));
    if (!ctx) configError(ctx.error().message());
    s.tls = std::move(ctx).value();
  }

  o.tunFd = *tunFd;
  o.tunFdSocket = *tunFdSocket;
  s.serverAddr = vx::joinHostPort(*serverHost, std::to_string(*serverPort));
  s.token = *secret;
  s.ipv4 = *ipv4;
  s.ipv6 = *ipv6;
  s.mtu = *vpnMTU;
  s.chunkStart = start;
  s.chunkMin = *chunkMin;
  s.chunkMax = *chunkMax;
  s.chunkGrowAfter = *chunkGrowAfter;
  s.reconnectEvery = *chunkReconnectEvery;
  s.timeout = *chunkTimeout;
  s.adaptLog = *chunkAdaptLog;
  s.sessionFile = *sessionFile;
  s.bulk = *bulk;
  // A planned reconnect costs a bulk lane its round trips of handshake and drain and its
  // congestion window: in bulk mode connections are kept unless the flag asks otherwise.
  if (s.bulk && !flags.isSet("chunk-reconnect-every")) s.reconnectEvery = 0;
  return vx::client::runClient(o);
}
