#include "cmd/vexlortcp-vpn-client/client.h"

#include <csignal>
#include <limits>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/bulk_pumps.h"
#include "cmd/vexlortcp-vpn-client/handoff.h"
#include "cmd/vexlortcp-vpn-client/end_status.h"
#include "cmd/vexlortcp-vpn-client/session.h"
#include "cmd/vexlortcp-vpn-client/supervisor.h"
#include "cmd/vexlortcp-vpn-client/tun_file.h"
#include "internal/common/output.h"

namespace vx::client {

namespace {

using namespace std::chrono_literals;

// How long the end waits for a standard output that takes nothing more.
constexpr auto kExitFlushStall = std::chrono::seconds(2);

}  // namespace

void runClient(const ClientOptions& o) {
  // A write to a peer that went away (a TUN stand-in, a pipe) must fail as an error value,
  // not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  int fd = -1;
  const char* tunName = kTunName;
  if (o.tunFd >= 0) {
    // A number no descriptor can have stays unusable rather than wrapping onto a real one.
    fd = o.tunFd > std::numeric_limits<int>::max() ? -1 : static_cast<int>(o.tunFd);
  } else {
    Result<int> received = receiveTunFD(o.tunFdSocket, kHandoffWait);
    if (!received) {
      printErrLine("receive TUN fd: " + received.error().message());
      endProcess(1, kExitFlushStall);
    }
    fd = *received;
    tunName = kAndroidTunName;
  }

  // Everything made here lives until the process ends, which happens inside this function
  // (endProcess), so nothing is ever torn down under the pumps: they are not awaited, and a
  // bulk dial may still be under way after the session's close.
  asio::io_context io{1};
  // The download pump's own thread (see vpnClient).
  asio::io_context downloadIo{1};
  const asio::any_io_executor ex = io.get_executor();
  Result<std::unique_ptr<vpnClient>> made =
      newVPNClient(ex, std::make_unique<TunFile>(ex, fd, tunName, o.tunOffload), o.session,
                   downloadIo.get_executor());
  if (!made) {
    printErrLine(made.error().message());
    endProcess(1, kExitFlushStall);
  }
  vpnClient& c = **made;

  // Delivery of both signals stays on for the life of the process: a second signal is
  // absorbed here instead of ending the process in the middle of close().
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  asio::co_spawn(
      ex,
      [&c, &signals]() -> asio::awaitable<void> {
        auto [ec, sig] = co_await signals.async_wait(kAsTuple);
        (void)sig;
        if (!ec) co_await c.close();
      },
      [](std::exception_ptr e) { reportEscapedException("signal watcher", e); });

  int status = 1;
  const std::shared_ptr<const PumpOffer> offer = offerFor(o.session);
  asio::co_spawn(
      ex,
      [&c, &offer, &io, &status]() -> asio::awaitable<void> {
        Error err = co_await run(c, *offer);
        const EndKind kind = classifyEnd(err, c.openOutcome());
        if (kind != EndKind::Quiet) {
          printErrLine("VPN stopped: " + err.message());
          // For the launcher only: run alone the client's lines stay as they were.
          if (unfixableStatusAsked()) {
            if (const std::string change = whatToChange(err, kind); !change.empty()) {
              printErrLine(std::string(kWhatToChangePrefix) + change);
            }
          }
        }
        co_await c.close();
        status = exitStatusFor(kind, unfixableStatusAsked());
        io.stop();
      },
      [&io](std::exception_ptr e) {
        reportEscapedException("supervisor", e);
        if (e) io.stop();
      });
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> downloadWork(
      downloadIo.get_executor());
  std::thread downloadThread([&downloadIo] { downloadIo.run(); });
  io.run();
  // close() has run: the download side has nothing left to do but stop.
  downloadWork.reset();
  downloadIo.stop();
  downloadThread.join();
  endProcess(status, kExitFlushStall);
}

}  // namespace vx::client
