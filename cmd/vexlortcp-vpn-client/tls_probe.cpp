#include "cmd/vexlortcp-vpn-client/tls_probe.h"

#include "cmd/vexlortcp-vpn-client/lane.h"
#include "internal/protocol/deadline.h"
#include "internal/tls/tls.h"

namespace vx::client {

bool closedWithoutAnswer(const Error& e) {
  if (e.kind() == ErrKind::EndOfStream) return true;
  // The lane's read and write errors are the system's texts, as they are.
  return e.message() == errorFromCode(asio::error::connection_reset).message() ||
         e.message() == errorFromCode(asio::error::broken_pipe).message();
}

asio::awaitable<bool> serverSpeaksTLS(const asio::any_io_executor& ex, const std::string& serverAddr,
                                      Duration timeout, int64_t fwmark) {
  static const Result<std::shared_ptr<tls::ClientContext>> context = tls::ClientContext::anyServer();
  if (!context) co_return false;
  Result<asio::ip::tcp::socket> socket = co_await dialServer(ex, serverAddr, fwmark);
  if (!socket) co_return false;
  bool speaks = false;
  {
    protocol::Deadline<asio::ip::tcp::socket> deadline(*socket);
    Result<tls::Stream<asio::ip::tcp::socket>> st =
        co_await startLaneTLS(**context, *socket, deadline, timeout, serverAddr);
    if (st) {
      st->closeNotify();
      speaks = true;
    }
  }
  std::error_code ignored;
  socket->close(ignored);
  co_return speaks;
}

}  // namespace vx::client
