#include "cmd/vexlortcp-vpn-server/options.h"

#include <unistd.h>

#include <functional>
#include <utility>

#include "cmd/vexlortcp-vpn-server/metrics_http.h"
#include "internal/common/flags.h"
#include "internal/common/token.h"

namespace vx::server {

namespace {

constexpr const char kProgram[] = "vexlortcp-vpn-server";

// Ties each flag to a field: the flag starts at the field's value, which is its default in
// the usage text, and store() copies the parsed values back.
class FlagBinding {
 public:
  explicit FlagBinding(FlagSet& fs) : fs_(fs) {}

  void text(std::string name, std::string& field, std::string help) {
    bind(fs_.addString(std::move(name), field, std::move(help)), field);
  }
  void integer(std::string name, int64_t& field, std::string help) {
    bind(fs_.addInt(std::move(name), field, std::move(help)), field);
  }
  void boolean(std::string name, bool& field, std::string help) {
    bind(fs_.addBool(std::move(name), field, std::move(help)), field);
  }
  void duration(std::string name, Duration& field, std::string help) {
    bind(fs_.addDuration(std::move(name), field, std::move(help)), field);
  }

  void store() const {
    for (const auto& s : stores_) s();
  }

 private:
  template <class T>
  void bind(const T* value, T& field) {
    stores_.emplace_back([value, &field] { field = *value; });
  }

  FlagSet& fs_;
  std::vector<std::function<void()>> stores_;
};

// The flags that are not settings of their own: inputs of a check that makes one.
struct Inputs {
  std::string* token = nullptr;
  int64_t prefixV4 = 32;
  int64_t prefixV6 = 64;
  std::string tokenFile;
  std::string metricsListen;
  std::string tlsKey;
  bool proxyProtocol = false;
  std::string logLevel;
  bool version = false;
  int64_t laneUnsent = 0;
  bool printPin = false;
};

void defineFlags(FlagSet& fs, FlagBinding& flag, ServerOptions& o, Inputs& in) {
  int64_t& prefixV4 = in.prefixV4;
  int64_t& prefixV6 = in.prefixV6;
  flag.text("host", o.host, "listen host");
  flag.integer("port", o.port, "listen TCP port");
  in.token = fs.addSecret("token", "shared token");
  flag.text("token-file", in.tokenFile,
            "file holding the shared token (one trailing line feed is ignored); not with --token");
  flag.text("tokens-file", o.tokensFile,
            "file of named credentials, one \"NAME SECRET\" a line (private to this user; "
            "# comments); re-read on SIGHUP: a line removed ends that client's sessions at "
            "their next request");
  flag.integer("max-connections", o.maxConnections, "maximum simultaneous TCP/53 connections");
  flag.duration("evict-idle-after", o.slots.evictAfter,
                "when every connection slot is taken, a new connection takes the slot of the "
                "oldest one that has sent nothing yet, or else of the oldest one that has "
                "carried no valid VPN request for this long; 0 never");
  flag.integer("max-unproven-per-prefix", o.slots.unprovenPerPrefix,
               "once 80% of the connection slots are taken, connections from one source prefix "
               "that have carried no valid VPN request yet, at most; a new one takes the place "
               "of the oldest; 0 for no limit");
  flag.integer("unproven-prefix-v4", prefixV4, "bits of an IPv4 source prefix (0-32)");
  flag.integer("unproven-prefix-v6", prefixV6, "bits of an IPv6 source prefix (0-128)");
  flag.duration("unproven-deadline", o.slots.pressureDeadline,
                "once 80% of the connection slots are taken, a connection that has carried no "
                "valid VPN request (or TLS handshake and request) this long gives its slot back; "
                "0 never");
  flag.integer("chunk-max", o.engine.maxChunk, "maximum VPN fragment payload bytes (32-65535)");
  flag.integer("vpn-buffered-packets", o.engine.maxPackets,
               "maximum queued return IP packets per client");
  flag.integer("vpn-buffered-bytes", o.engine.maxQueuedBytes,
               "maximum bytes of queued return IP packets of all clients together; 0 for no limit");
  flag.integer("max-sessions-per-address", o.engine.maxSessionsPerAddress,
               "maximum VPN sessions opened from one client address (an IPv6 address counted "
               "by its /64); 0 for no limit");
  flag.integer("max-sessions-per-prefix", o.engine.maxSessionsPerPrefix,
               "maximum VPN sessions opened from the addresses of one network (IPv4 /24, IPv6 "
               "/48); 0 for no limit");
  flag.integer("max-sessions", o.engine.maxSessions,
               "maximum VPN sessions of the whole server; 0 for as many as the address plan has");
  flag.integer("max-connections-per-session", o.engine.maxConnectionsPerSession,
               "maximum connections working for one VPN session; a newer one closes the "
               "oldest; 0 for no limit");
  flag.integer("max-unread-reply-bytes", o.engine.maxUnreadReplyBytes,
               "bytes of batched download replies one VPN session may leave unread before it "
               "gets no new one; 0 for no limit");
  flag.duration("poll-wait", o.engine.pollWait, "long-poll wait for a return packet");
  flag.duration("session-timeout", o.engine.timeout, "idle VPN session timeout");
  flag.text("tun", o.tun, "Linux TUN interface name");
  flag.integer("mtu", o.mtu, "server TUN MTU");
  flag.boolean("tun-offload", o.tunOffload,
               "let the TUN device hand over and take large TCP/UDP segments (segmentation "
               "offload) where the kernel allows it");
  flag.integer("tun-queues", o.tunQueues,
               "TUN device queues, each read and written by a thread of its own; 0 for one per "
               "io thread");
  flag.boolean("auto-nat", o.autoNAT, "configure IPv4/IPv6 forwarding and iptables MASQUERADE");
  flag.boolean("bulk", o.engine.bulk,
               "answer clients that ask for bulk mode (many packets per round trip)");
  flag.integer("bulk-lanes-max", o.engine.caps.maxLanes,
               "most TCP connections per direction one bulk session may spread its traffic over "
               "(1-8); 0 grants no lanes (such sessions run bulk mode's version 1)");
  flag.integer("vpn-window-bytes", o.engine.caps.windowMax,
               "most bytes of return packets a bulk session with lanes keeps sent and not yet "
               "acknowledged (the window grows toward the path's bandwidth-delay product up to "
               "this)");
  flag.integer("lane-unsent-bytes", in.laneUnsent,
               "bytes a lanes session's connection may hold unsent in the kernel "
               "(TCP_NOTSENT_LOWAT), so that return packets wait in the session's own queue; 0 "
               "leaves the system's");
  flag.text("lane-congestion", o.engine.laneSocket.congestion,
            "the TCP congestion control of a lanes session's connections; empty leaves the "
            "system's");
  flag.integer("vpn-reorder-bytes", o.engine.caps.reorderBytes,
               "most bytes of uploads a bulk session with lanes holds that came ahead of a gap");
  flag.duration("vpn-queue-target", o.engine.caps.queueTarget,
                "a lanes session's return packets wait in a queue served per inner flow that "
                "drops or marks what waited longer than this (e.g. 5ms); 0 keeps one queue in "
                "arrival order");
  flag.boolean("bulk-offload", o.engine.caps.offload,
               "grant bulk clients that ask for it segmentation offload across the tunnel (a "
               "large TCP/UDP segment as one record)");
  flag.boolean("allow-private", o.allowPrivate,
               "allow VPN clients to access private/link-local destinations");
  flag.boolean("mock-echo", o.mockEcho,
               "test mode: echo client IP packets back instead of using Linux TUN/NAT");
  flag.boolean("debug", o.debug, "debug sessions and statistics");
  flag.boolean("debug-packets", o.debugPackets, "very verbose per-IP-packet logging");
  flag.duration("debug-stats-interval", o.debugStatsInterval,
                "debug statistics interval; 0 disables");
  flag.text("log-level", in.logLevel,
            "info: a line per session opened and ended, failed authentication, failed TLS "
            "handshake and limit hit (the last three rate-limited); empty or off: none");
  flag.text("metrics-listen", in.metricsListen,
            "HOST:PORT for an HTTP endpoint: Prometheus metrics at /metrics, the session list "
            "at /sessions, a health check at /healthz; off when empty");
  flag.text("tls-cert", o.tlsCertFile, "TLS certificate chain (PEM); with --tls-key turns TLS on");
  flag.text("tls-key", in.tlsKey, "TLS private key (PEM) of --tls-cert");
  flag.boolean("tls-required", o.tlsRequired, "close connections that do not start TLS");
  flag.boolean("proxy-protocol", in.proxyProtocol,
               "connections from the balancers of --proxy-from begin with a PROXY header (v1 or "
               "v2) naming the client; a header from anyone else is refused");
  // Read through fs.occurrences: it may be given more than once.
  (void)fs.addString("proxy-from", "",
                     "with --proxy-protocol: the load balancers' networks (CIDR or address), "
                     "comma-separated; repeatable; required by it");
  flag.duration("drain-for", o.drainFor,
                "on SIGINT or SIGTERM stop accepting and answer /healthz 503, but let the "
                "connections being served go on for up to this long (until none is left); 0 "
                "stops at once");
  flag.boolean("print-pin", in.printPin,
               "print the SHA-256 pin of --tls-cert's public key (the client's --tls-pin) and exit");
  flag.boolean("version", in.version, "print the version and exit");
}

// The flags, and after them the one other form of the command line, which a reader of the
// flags would not find otherwise.
std::string usageText(const FlagSet& fs) {
  return fs.usage() + "\n" + kProgram +
         " sessions [--metrics-listen HOST:PORT] [--json]\n    \tprint the session list of a "
         "running server, asked of its --metrics-listen endpoint (sessions -h: its flags)\n";
}

ServerStart ending(int status, std::string out, std::string err) {
  return ServerStart{.out = std::move(out), .err = std::move(err), .status = status};
}

// A configuration error: its text as one line on standard error, status 2.
ServerStart refused(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return ending(2, "", std::move(line));
}

// The checks after parsing, in their order: the first that fails ends the program, none
// failing gives nothing. Fills in what the checks make: the token, the metrics address and
// the TLS context.
std::optional<ServerStart> check(const FlagSet& fs, ServerOptions& o, const Inputs& in) {
  if (o.engine.maxChunk < 32 || o.engine.maxChunk > 65535) {
    return refused("--chunk-max must be 32-65535");
  }
  if (o.mtu < 576 || o.mtu > 9000) return refused("--mtu must be 576-9000");
  if (o.engine.caps.maxLanes < 0 || o.engine.caps.maxLanes > 8) {
    return refused("--bulk-lanes-max must be 0-8");
  }
  if (o.engine.caps.windowMax < 65536 || o.engine.caps.windowMax > 0xFFFFFFFF) {
    return refused("--vpn-window-bytes must be 65536-4294967295");
  }
  if (o.engine.caps.reorderBytes < 65536 || o.engine.caps.reorderBytes > 0xFFFFFFFF) {
    return refused("--vpn-reorder-bytes must be 65536-4294967295");
  }
  if (o.engine.caps.queueTarget < Duration::zero()) {
    return refused("--vpn-queue-target must not be negative");
  }
  if (in.laneUnsent < 0 || in.laneUnsent > (1 << 30)) {
    return refused("--lane-unsent-bytes must be 0-1073741824");
  }
  o.engine.laneSocket.unsentLowWater = static_cast<int>(in.laneUnsent);
  if (o.tunQueues < 0 || o.tunQueues > 256) return refused("--tun-queues must be 0-256");
  Result<std::string> secret =
      resolveToken({*in.token, fs.isSet("token"), in.tokenFile, fs.isSet("token-file")});
  if (!secret) return refused(secret.error().message());
  if (secret->empty() && !fs.isSet("tokens-file")) {
    return ending(2, "", "--token is required\n" + usageText(fs));
  }
  o.token = std::move(secret).value();
  Result<std::unique_ptr<CredentialStore>> creds =
      fs.isSet("tokens-file") && o.tokensFile.empty()
          ? Result<std::unique_ptr<CredentialStore>>(Error::make("--tokens-file needs a path"))
          : CredentialStore::open(o.token, o.tokensFile);
  if (!creds) return refused(creds.error().message());
  o.credentials = std::move(creds).value();
  if (o.maxConnections < 0) return refused("--max-connections must be 0 or more");
  if (in.prefixV4 < 0 || in.prefixV4 > 32) return refused("--unproven-prefix-v4 must be 0-32");
  if (in.prefixV6 < 0 || in.prefixV6 > 128) return refused("--unproven-prefix-v6 must be 0-128");
  o.slots.prefixBits4 = static_cast<int>(in.prefixV4);
  o.slots.prefixBits6 = static_cast<int>(in.prefixV6);
  if (in.logLevel == "info") {
    o.infoLog = true;
  } else if (!in.logLevel.empty() && in.logLevel != "off") {
    return refused("--log-level must be info or off");
  }

  if (!in.metricsListen.empty()) {
    Result<MetricsListen> m = parseMetricsListen(in.metricsListen);
    if (!m) return refused(m.error().message());
    o.metricsHost = m->host;
    o.metricsPort = m->port;
  }

  if (o.tlsCertFile.empty() != in.tlsKey.empty()) {
    return refused("--tls-cert and --tls-key go together: give both or neither");
  }
  if (o.tlsRequired && o.tlsCertFile.empty()) {
    return refused("--tls-required needs --tls-cert and --tls-key");
  }
  if (!o.tlsCertFile.empty()) {
    Result<std::shared_ptr<tls::ServerContext>> ctx =
        tls::ServerContext::load(o.tlsCertFile, in.tlsKey);
    if (!ctx) return refused(ctx.error().message());
    o.tls = std::move(ctx).value();
  }

  const std::vector<std::string> from = fs.occurrences("proxy-from");
  if (!from.empty() && !in.proxyProtocol) return refused("--proxy-from needs --proxy-protocol");
  if (in.proxyProtocol) {
    Result<ProxySources> sources = ProxySources::parse(from);
    if (!sources) return refused("--proxy-from: " + sources.error().message());
    // Trusting every source would let any client choose the address it is counted by.
    if (sources->empty()) {
      return refused("--proxy-protocol needs --proxy-from: the load balancers' networks");
    }
    o.proxyFrom = std::move(sources).value();
  }
  if (o.drainFor < Duration::zero()) return refused("--drain-for must be 0 or more");
  return std::nullopt;
}

}  // namespace

int64_t machineMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return int64_t{1} << 30;  // unknown: assume 1 GiB
  return static_cast<int64_t>(pages) * size;
}

ServerStart parseServerOptions(const std::vector<std::string>& args, const std::string& version) {
  ServerOptions o;
  o.version = version;
  Inputs in;
  FlagSet fs(kProgram);
  FlagBinding flag(fs);
  defineFlags(fs, flag, o, in);

  if (Error err = fs.parse(args)) {
    if (isHelpRequest(err)) return ending(0, usageText(fs), "");
    return ending(2, "", err.message() + "\n" + usageText(fs));
  }
  flag.store();
  if (in.version) return ending(0, std::string(kProgram) + " " + version + "\n", "");
  if (in.printPin) {
    if (o.tlsCertFile.empty()) return refused("--print-pin needs --tls-cert FILE");
    Result<tls::Pin> pin = tls::pinOfCertificateFile(o.tlsCertFile);
    if (!pin) return refused(pin.error().message());
    return ending(0, tls::pinText(*pin) + "\n", "");
  }

  // Configuration errors end the program before anything touches the host.
  if (std::optional<ServerStart> end = check(fs, o, in)) return std::move(*end);
  return ServerStart{.options = std::move(o)};
}

}  // namespace vx::server
