#include "cmd/vexlortcp-vpn-client/options.h"

#include <memory>
#include <utility>

#include "internal/common/address_plan.h"
#include "internal/common/ipaddr.h"
#include "internal/common/token.h"
#include "internal/tls/tls.h"

namespace vx::client {

namespace {

constexpr const char* kProgram = "vexlortcp-vpn-client";

// A line as printLine would write it: with one line feed at its end.
std::string asLine(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

ClientStart configError(const std::string& line) {
  ClientStart s;
  s.status = 2;
  s.err = asLine(line);
  return s;
}

}  // namespace

std::span<const FlagDef> clientFlags() {
  static const std::vector<FlagDef> table = [] {
    const vpnClientOptions d;  // the session's own defaults
    return std::vector<FlagDef>{
        textFlag("server-host", "",
                 "VexlorTCP VPN server host/IP; or a comma-separated list of servers, each HOST "
                 "or HOST:PORT (an IPv6 address with a port in brackets: [2001:db8::1]:53), "
                 "tried in --server-order"),
        intFlag("server-port", 53, "VexlorTCP VPN server TCP port"),
        textFlag("server-order", "ordered",
                 "with several --server-host servers: the order OPEN tries them in, ordered (as "
                 "listed) or random; a transport failure of OPEN moves on to the next"),
        intFlag("server-start", 0,
                 "with several --server-host servers in order: the place in the list (from 0) to "
                 "start at; the launcher sets it to move on after a restart"),
        secretFlag("token", "shared token"),
        // The command line is readable by every local user; a file need not be.
        textFlag("token-file", "",
                 "file holding the shared token (one trailing line feed is ignored); not with "
                 "--token"),
        textFlag("tun-fd-socket", "",
                 "Unix socket path used by Android to pass the VpnService TUN fd"),
        intFlag("tun-fd", -1, "existing TUN fd for testing/non-Android use"),
        boolFlag("tun-offload", false,
                 "the TUN descriptor carries the kernel's offload header before each packet "
                 "(IFF_VNET_HDR with segmentation offload, as vexlortcp-vpn-launch opens it)"),
        textFlag("vpn-ipv4", addrplan::kClientIPv4Text, "client VPN IPv4 address"),
        textFlag("vpn-ipv6", addrplan::kClientIPv6Text, "client VPN IPv6 address"),
        intFlag("vpn-mtu", d.mtu, "VPN interface MTU"),
        intFlag("chunk-max", d.chunkMax, "maximum adaptive record bytes"),
        intFlag("chunk-min", d.chunkMin, "minimum adaptive record bytes"),
        intFlag("chunk-start", d.chunkStart, "starting record bytes; app sets this equal to max"),
        intFlag("chunk-grow-after", d.chunkGrowAfter,
                "full successful records before increasing chunk size"),
        durationFlag("chunk-timeout", d.timeout, "framed transaction timeout"),
        intFlag("chunk-reconnect-every", d.reconnectEvery,
                "reconnect a TCP/53 lane after this many transactions; 0 keeps it open (the "
                "default with --bulk)"),
        boolFlag("chunk-adapt-log", false, "log adaptive chunk changes"),
        textFlag("session-file", "",
                 "note the open session in this owner-only file, removed once CLOSE is answered, "
                 "so that a launcher can close a session that a crash left behind"),
        boolFlag("bulk", false,
                 "ask the server for bulk mode (many packets per round trip); a base server keeps "
                 "the base protocol"),
        intFlag("bulk-lanes", d.lanes,
                "with --bulk: TCP connections per direction to spread the tunnel's traffic over "
                "(1-8), when the server grants them; 0 asks for none (bulk mode's version 1)"),
        intFlag("lane-unsent-bytes", d.laneSocket.unsentLowWater,
                "with --bulk-lanes: bytes a lane connection may hold unsent in the kernel "
                "(TCP_NOTSENT_LOWAT); 0 leaves the system's"),
        textFlag("lane-congestion", d.laneSocket.congestion,
                 "with --bulk-lanes: the TCP congestion control of the lane connections; empty "
                 "leaves the system's"),
        boolFlag("bulk-offload", true,
                 "with --bulk: carry large TCP/UDP segments across the tunnel as one record "
                 "where the server grants it"),
        boolFlag("tls", false, "speak TLS to the server, checked against the system's trusted CAs"),
        textFlag("tls-ca", "", "with --tls: trust the CAs in this PEM file instead"),
        textFlag("tls-server-name", "",
                 "with --tls: the name the certificate must carry (default: --server-host)"),
        textFlag("tls-pin", "",
                 "with --tls: the SHA-256 of the server's public key (hex); accepts a self-signed "
                 "server"),
        intFlag("fwmark", 0,
                "Linux: the firewall mark of every lane connection (SO_MARK, needs "
                "CAP_NET_ADMIN), for policy routing; 0: none"),
        boolFlag("version", false, "print the program name and version and exit"),
    };
  }();
  return table;
}

ClientStart readClientCommandLine(const std::vector<std::string>& args, std::string_view version) {
  FlagSet flags(kProgram);
  flags.define(clientFlags());
  if (Error err = flags.parse(args)) {
    if (isHelpRequest(err)) {
      ClientStart help;
      help.out = flags.usage();
      return help;
    }
    ClientStart bad;
    bad.status = 2;
    bad.err = err.message() + "\n" + flags.usage();
    return bad;
  }
  if (flags.boolean("version")) {
    ClientStart v;
    v.out = asLine(std::string(kProgram) + " " + std::string(version));
    return v;
  }

  // The checks in this order; the first that fails ends the program with status 2.
  const std::string& serverHost = flags.text("server-host");
  const int64_t serverPort = flags.integer("server-port");
  if (serverHost.empty()) return configError("--server-host is required");
  if (serverPort < 1 || serverPort > 65535) return configError("invalid server port");
  Result<std::vector<ServerEntry>> servers = parseServerList(serverHost, serverPort);
  if (!servers) return configError(servers.error().message());
  const std::optional<ServerOrder> order = parseServerOrder(flags.text("server-order"));
  if (!order) return configError("--server-order must be ordered or random");
  Result<std::string> secret = resolveToken({flags.text("token"), flags.isSet("token"),
                                             flags.text("token-file"), flags.isSet("token-file")});
  if (!secret) return configError(secret.error().message());
  if (secret->empty()) return configError("--token is required\n" + flags.usage());
  const int64_t chunkMin = flags.integer("chunk-min");
  const int64_t chunkMax = flags.integer("chunk-max");
  if (chunkMin < 32 || chunkMax > 65535 || chunkMin > chunkMax) {
    return configError("chunks must satisfy 32 <= min <= max <= 65535");
  }
  int64_t start = flags.integer("chunk-start");
  if (start < chunkMin) start = chunkMin;
  if (start > chunkMax) start = chunkMax;
  std::optional<IPAddr> ipv4 = IPAddr::parse(flags.text("vpn-ipv4"));
  if (!ipv4 || !ipv4->is4()) return configError("invalid --vpn-ipv4");
  std::optional<IPAddr> ipv6 = IPAddr::parse(flags.text("vpn-ipv6"));
  if (!ipv6 || ipv6->is4()) return configError("invalid --vpn-ipv6");
  const int64_t tunFd = flags.integer("tun-fd");
  const std::string& tunFdSocket = flags.text("tun-fd-socket");
  if (tunFd < 0 && tunFdSocket.empty()) {
#if defined(__linux__) && !defined(__ANDROID__)
    // Alone on Linux there is no app to hand over a descriptor: the launcher is that app.
    return configError(
        "--tun-fd-socket is required on Android\n"
        "on Linux, start the client through vexlortcp-vpn-launch, which makes the TUN "
        "interface and passes it with --tun-fd: vexlortcp-vpn-launch [launcher flags] -- "
        "--server-host HOST --token-file FILE");
#else
    return configError("--tun-fd-socket is required on Android");
#endif
  }

  const int64_t fwmark = flags.integer("fwmark");
  if (fwmark < 0 || fwmark > 0xffffffffLL) return configError("invalid --fwmark");
#if !defined(__linux__) || defined(__ANDROID__)
  if (fwmark != 0) return configError("--fwmark works on Linux only");
#endif

  ClientOptions o;
  vpnClientOptions& s = o.session;
  const bool useTLS = flags.boolean("tls");
  const std::string& tlsCA = flags.text("tls-ca");
  const std::string& tlsServerName = flags.text("tls-server-name");
  const std::string& tlsPin = flags.text("tls-pin");
  if (!useTLS && (!tlsCA.empty() || !tlsServerName.empty() || !tlsPin.empty())) {
    return configError("--tls-ca, --tls-server-name and --tls-pin need --tls");
  }
  // One TLS context for each server, checked for its own name (the same name for all with
  // --tls-server-name); the lanes of a session share their server's, and its ticket.
  std::optional<tls::Pin> pin;
  if (useTLS && !tlsPin.empty()) {
    Result<tls::Pin> p = tls::parsePin(tlsPin);
    if (!p) return configError("--tls-pin: " + p.error().message());
    pin = p.value();
  }
  for (const ServerEntry& e : *servers) {
    ServerChoice choice{e.address(), nullptr};
    if (useTLS) {
      tls::ClientOptions to;
      to.serverName = tlsServerName.empty() ? e.host : tlsServerName;
      to.caFile = tlsCA;
      to.pin = pin;
      Result<std::shared_ptr<tls::ClientContext>> ctx = tls::ClientContext::make(std::move(to));
      if (!ctx) return configError(ctx.error().message());
      choice.tls = std::move(ctx).value();
    }
    s.servers.push_back(std::move(choice));
  }
  s.tls = s.servers.front().tls;

  o.tunFd = tunFd;
  o.tunFdSocket = tunFdSocket;
  o.tunOffload = flags.boolean("tun-offload");
  s.serverAddr = s.servers.front().address;
  s.order = *order;
  s.serverStart = flags.integer("server-start");
  s.token = std::move(secret).value();
  s.ipv4 = *ipv4;
  s.ipv6 = *ipv6;
  s.mtu = flags.integer("vpn-mtu");
  s.chunkStart = start;
  s.chunkMin = chunkMin;
  s.chunkMax = chunkMax;
  s.chunkGrowAfter = flags.integer("chunk-grow-after");
  s.reconnectEvery = flags.integer("chunk-reconnect-every");
  s.timeout = flags.duration("chunk-timeout");
  s.adaptLog = flags.boolean("chunk-adapt-log");
  s.sessionFile = flags.text("session-file");
  s.bulk = flags.boolean("bulk");
  s.lanes = flags.integer("bulk-lanes");
  if (s.lanes < 0 || s.lanes > 8) return configError("--bulk-lanes must be 0-8");
  const int64_t unsent = flags.integer("lane-unsent-bytes");
  if (unsent < 0 || unsent > (1 << 30)) return configError("--lane-unsent-bytes must be 0-1073741824");
  s.laneSocket.unsentLowWater = static_cast<int>(unsent);
  s.laneSocket.congestion = flags.text("lane-congestion");
  s.fwmark = fwmark;
  s.bulkOffload = s.bulk && flags.boolean("bulk-offload");
  // A planned reconnect costs a bulk lane its round trips of handshake and drain and its
  // congestion window: in bulk mode connections are kept unless the flag asks otherwise.
  if (s.bulk && !flags.isSet("chunk-reconnect-every")) s.reconnectEvery = 0;
  ClientStart run;
  run.options = std::move(o);
  return run;
}

std::vector<std::string> clientFlagValues(const std::vector<std::string>& args,
                                          std::string_view name) {
  return scanFlagValues(args, name, clientFlags());
}

}  // namespace vx::client
