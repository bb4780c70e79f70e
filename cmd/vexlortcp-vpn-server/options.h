// The server's settings and the reading of its command line: every flag with its default and
// help text, and every check made before anything touches the host. Nothing here prints or
// ends the program; main does both with what parseServerOptions hands back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vexlortcp-vpn-server/conn_slots.h"
#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/proxy_header.h"
#include "internal/common/address_plan.h"
#include "internal/common/duration.h"
#include "internal/tls/tls.h"

namespace vx::server {

// The machine's physical memory in bytes.
int64_t machineMemory();

// Client addresses in the IPv4 network of the address plan (all but the server's): every
// session holds one, so the server never has more sessions than this.
inline constexpr int64_t kPlanClientAddresses = (int64_t{1} << (32 - addrplan::kIPv4Bits)) - 1;

// The settings the server runs with, each at its default until a flag says otherwise. The
// defaults are here and nowhere else: the usage text shows these values.
struct ServerOptions {
  std::string host = "0.0.0.0";
  int64_t port = 53;
  std::string token;  // from --token or --token-file: the unnamed credential (may be empty)
  std::string tokensFile;  // --tokens-file: the named credentials, re-read on SIGHUP
  // Every credential the server accepts, made from the two above; read by every OPEN.
  std::shared_ptr<CredentialStore> credentials;
  // --log-level info: the operator's lines (sessions, failed authentications, TLS
  // failures, limits); off, the output is the base server's.
  bool infoLog = false;
  int64_t maxConnections = 20000;
  // Which connections give way to newcomers (ConnSlots): --evict-idle-after,
  // --max-unproven-per-prefix, --unproven-prefix-v4/-v6 and --unproven-deadline. Its
  // diagnostics record is wired by runServer.
  SlotPolicy slots;
  // The session manager's part: chunk-max, vpn-buffered-packets, vpn-buffered-bytes,
  // max-sessions-per-address, max-sessions-per-prefix, max-sessions, poll-wait, session-timeout and bulk. Its sink and diagnostics
  // record are wired by runServer. The server queues at most an eighth of the machine's
  // memory for downloads and lets one address open 64 sessions, where the manager alone
  // sets no limit.
  VPNManagerOptions engine{.maxQueuedBytes = machineMemory() / 8,
                           .maxSessionsPerAddress = 64,
                           .maxSessionsPerPrefix = 256,
                           .maxSessions = kPlanClientAddresses,
                           .maxConnectionsPerSession = 64,
                           .maxUnreadReplyBytes = int64_t{8} << 20};
  std::string tun = "vexlortcp0";
  int64_t mtu = 1280;
  // The TUN device with the kernel's offload header and segmentation offload where the
  // kernel takes it (a plain device where not), and its queues: 0 for one per io thread.
  bool tunOffload = true;
  int64_t tunQueues = 0;
  bool autoNAT = true;
  bool allowPrivate = false;
  bool mockEcho = false;
  bool debug = false;
  bool debugPackets = false;
  Duration debugStatsInterval = std::chrono::seconds(10);
  // --metrics-listen: the metrics endpoint's address; a port of 0 means none.
  std::string metricsHost;
  int64_t metricsPort = 0;
  std::string version = "unknown";  // for --version and vexlortcp_build_info
  // TLS on the port (--tls-cert with --tls-key, loaded; null: off) and --tls-required.
  std::shared_ptr<const tls::ServerContext> tls;
  std::string tlsCertFile;  // for the banner
  bool tlsRequired = false;
  // --proxy-protocol: connections from these balancers begin with a PROXY header naming
  // the client (--proxy-from); none: off, and no connection is looked at for one.
  std::optional<ProxySources> proxyFrom;
  // On SIGINT or SIGTERM: how long connections already served may go on (the listener
  // closed, the health check answering 503) before the server stops; zero: at once.
  Duration drainFor = Duration::zero();
};

// What the command line asks for: the options to run with, or the end of the program
// (a configuration error, -h, --version) with what it prints and its exit status.
struct ServerStart {
  std::optional<ServerOptions> options;  // set: run with these
  std::string out;                       // otherwise: for standard output,
  std::string err;                       // for standard error,
  int status = 0;                        // and the exit status
};

// Reads the arguments after the program name. The checks, in this order, each with its own
// line and status 2: the flags' syntax (with the usage text), chunk-max 32..65535, mtu
// 576..9000, the token's source, no credential at all (an empty token without
// --tokens-file, with the usage text), the tokens file, max-connections at least 0,
// log-level, metrics-listen, the TLS flags (both files or neither, --tls-required only with
// them, the files loading), the PROXY flags (--proxy-from only with --proxy-protocol and
// required by it, each a network), drain-for at least 0. --version ends before the checks, and so does --print-pin,
// which prints the pin of --tls-cert (status 0) or why it cannot (status 2). `version` is
// the build's.
ServerStart parseServerOptions(const std::vector<std::string>& args, const std::string& version);

}  // namespace vx::server
