#include "cmd/vexlortcp-vpn-client/client.h"

#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/handoff.h"
#include "cmd/vexlortcp-vpn-client/session.h"
#include "cmd/vexlortcp-vpn-client/supervisor.h"
#include "cmd/vexlortcp-vpn-client/tun_file.h"
#include "internal/common/flags.h"
#include "internal/common/ipaddr.h"
#include "internal/common/output.h"
#include "internal/common/token.h"

namespace vx::client {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void configError(const std::string& line) {
  printErrLine(line);
  std::exit(2);
}

struct LongLived {
  asio::io_context io{1};
  // The download pump's own thread (see vpnClient).
  asio::io_context downloadIo{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> downloadWork;
  std::thread downloadThread;
  std::unique_ptr<vpnClient> client;
  std::optional<asio::signal_set> signals;
};

bool quietEnd(const Error& e) {
  return !e || e.is(ErrKind::ClosedDescriptor) || e.is(ErrKind::ClosedConnection);
}

}  // namespace

int clientMain(int argc, char** argv, const std::string& version) {
  FlagSet flags("vexlortcp-vpn-client");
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
  std::string* vpnIPv4 = flags.addString("vpn-ipv4", "10.123.0.2", "client VPN IPv4 address");
  std::string* vpnIPv6 =
      flags.addString("vpn-ipv6", "fd7a:5665:786c:6f72::2", "client VPN IPv6 address");
  int64_t* vpnMTU = flags.addInt("vpn-mtu", 1280, "VPN interface MTU");
  int64_t* chunkMax = flags.addInt("chunk-max", 65535, "maximum adaptive record bytes");
  int64_t* chunkMin = flags.addInt("chunk-min", 32, "minimum adaptive record bytes");
  int64_t* chunkStart =
      flags.addInt("chunk-start", 65535, "starting record bytes; app sets this equal to max");
  int64_t* chunkGrowAfter = flags.addInt("chunk-grow-after", 64,
                                         "full successful records before increasing chunk size");
  Duration* chunkTimeout =
      flags.addDuration("chunk-timeout", std::chrono::seconds(2), "framed transaction timeout");
  int64_t* chunkReconnectEvery = flags.addInt(
      "chunk-reconnect-every", 32,
      "reconnect a TCP/53 lane after this many transactions; 0 keeps it open");
  bool* chunkAdaptLog = flags.addBool("chunk-adapt-log", false, "log adaptive chunk changes");
  bool* showVersion = flags.addBool("version", false, "print the program name and version and exit");
  flags.parseOrExit(argc, argv);

  if (*showVersion) {
    printLine("vexlortcp-vpn-client " + version);
    return 0;
  }

  if (serverHost->empty()) configError("--server-host is required");
  if (*serverPort < 1 || *serverPort > 65535) configError("invalid server port");
  Result<std::string> secret =
      resolveToken({*token, flags.isSet("token"), *tokenFile, flags.isSet("token-file")});
  if (!secret) configError(secret.error().message());
  if (secret->empty()) configError("--token is required\n" + flags.usage());
  if (*chunkMin < 32 || *chunkMax > 65535 || *chunkMin > *chunkMax) {
    configError("chunks must satisfy 32 <= min <= max <= 65535");
  }
  int64_t start = *chunkStart;
  if (start < *chunkMin) start = *chunkMin;
  if (start > *chunkMax) start = *chunkMax;

  std::optional<IPAddr> ipv4 = IPAddr::parse(*vpnIPv4);
  if (!ipv4 || !ipv4->is4()) configError("invalid --vpn-ipv4");
  std::optional<IPAddr> ipv6 = IPAddr::parse(*vpnIPv6);
  if (!ipv6 || ipv6->is4()) configError("invalid --vpn-ipv6");

  // A write to a peer that went away (a TUN stand-in, a pipe) must fail as an error value,
  // not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  int fd = -1;
  const char* tunName = kTunName;
  if (*tunFd >= 0) {
    // A number no descriptor can have stays unusable rather than wrapping onto a real one.
    fd = *tunFd > std::numeric_limits<int>::max() ? -1 : static_cast<int>(*tunFd);
  } else {
    if (tunFdSocket->empty()) configError("--tun-fd-socket is required on Android");
    Result<int> received = receiveTunFD(*tunFdSocket, kHandoffWait);
    if (!received) {
      printErrLine("receive TUN fd: " + received.error().message());
      return 1;
    }
    fd = *received;
    tunName = kAndroidTunName;
  }

  const std::string serverAddr = joinHostPort(*serverHost, std::to_string(*serverPort));

  // Everything made here lives until the process ends and is never torn down: the pumps
  // are not awaited, and leaving their frames alone is simpler than unwinding them. A
  // process-wide pointer keeps it all reachable, so leak checkers see no leak either.
  static LongLived* process = nullptr;
  process = new LongLived;
  asio::io_context& io = process->io;
  const asio::any_io_executor ex = io.get_executor();
  const asio::any_io_executor downloadEx = process->downloadIo.get_executor();
  Result<std::unique_ptr<vpnClient>> made = newVPNClient(
      ex, std::make_unique<TunFile>(ex, fd, tunName), serverAddr, *secret, *ipv4, *ipv6, *vpnMTU,
      start, *chunkMin, *chunkMax, *chunkGrowAfter, *chunkReconnectEvery, *chunkTimeout,
      *chunkAdaptLog, downloadEx);
  if (!made) {
    printErrLine(made.error().message());
    return 1;
  }
  process->client = std::move(made).value();
  vpnClient* c = process->client.get();

  // Delivery of both signals stays on for the life of the process: a second signal is
  // absorbed here instead of ending the process in the middle of close().
  process->signals.emplace(ex, SIGINT, SIGTERM);
  asio::signal_set* signals = &*process->signals;
  asio::co_spawn(
      ex,
      [c, signals]() -> asio::awaitable<void> {
        auto [ec, sig] = co_await signals->async_wait(kAsTuple);
        (void)sig;
        if (!ec) co_await c->close();
      },
      [](std::exception_ptr e) { reportEscapedException("signal watcher", e); });

  int status = 1;
  asio::co_spawn(
      ex,
      [c, &io, &status]() -> asio::awaitable<void> {
        Error err = co_await run(*c);
        if (quietEnd(err)) {
          co_await c->close();
          status = 0;
        } else {
          printErrLine("VPN stopped: " + err.message());
          co_await c->close();
          status = 1;
        }
        io.stop();
      },
      [&io](std::exception_ptr e) {
        reportEscapedException("supervisor", e);
        if (e) io.stop();
      });
  process->downloadWork.emplace(process->downloadIo.get_executor());
  process->downloadThread = std::thread([] { process->downloadIo.run(); });
  io.run();
  // close() has run: the download side has nothing left to do but stop.
  process->downloadWork.reset();
  process->downloadIo.stop();
  process->downloadThread.join();
  return status;
}

}  // namespace vx::client
