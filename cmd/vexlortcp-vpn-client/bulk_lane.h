// pipeLane: one TCP connection that carries several requests at once, the kind of lane that
// bulk mode's pumps use. The server answers a connection's requests one after the other, so
// responses come back in request order and each must carry the ID of the oldest unanswered
// request; the caller keeps that order (bulk_pumps.cpp).
//
// Concurrency: one thread, its executor's (the upload lane on the client's main executor,
// the download lane on the download side's). One coroutine may send while
// another receives: a write and a read may be pending on the socket at once, never two of
// either. A connection (Conn) is shared by whoever is using it, so drop() may close it
// while the other side is suspended on it; that side then fails and sees, by the
// generation, that the connection it used is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/lane.h"
#include "internal/common/duration.h"
#include "internal/common/error.h"
#include "internal/protocol/deadline.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/lane_socket.h"
#include "internal/protocol/messages.h"
#include "internal/tls/tls.h"

namespace vx::client {

class pipeLane {
 public:
  pipeLane(const asio::any_io_executor& ex, std::string serverAddr, Duration timeout,
           int64_t reconnectEvery);
  // A lane of a session: its address, time-out, quota and TLS, as its txnLane's.
  pipeLane(const asio::any_io_executor& ex, const LaneSettings& s);
  pipeLane(const pipeLane&) = delete;
  pipeLane& operator=(const pipeLane&) = delete;

  // Every connection from now on speaks TLS, as the base lanes do (txnLane::useTLS): the
  // same context, so the same checks and the same session ticket.
  void useTLS(std::shared_ptr<tls::ClientContext> context) { tls_ = std::move(context); }
  // Every connection from now on gets these socket options (a lanes session's).
  void useSocketOptions(protocol::LaneSocketOptions o) { socketOptions_ = std::move(o); }

  // Dials a new connection in place of any current one, and runs its TLS handshake when
  // the lane speaks TLS. The closed-connection error once close() was called, else the
  // connect or handshake error (the server-lost error once connects have failed for the
  // settings' lostAfter).
  asio::awaitable<Error> connect();
  bool connected() const { return conn_ != nullptr; }
  // Counts connections: changes with every connect() and drop(); 0 before the first.
  uint64_t generation() const { return gen_; }
  // Requests sent on the current connection; --chunk-reconnect-every's count.
  int64_t sentOnConnection() const { return conn_ ? conn_->sent : 0; }
  // Whether the current connection has carried its quota of requests.
  bool quotaUsed() const { return reconnectEvery_ > 0 && sentOnConnection() >= reconnectEvery_; }

  // Waits until the current connection's socket takes more bytes: with a small unsent limit
  // (lane_socket.h), until what it holds unsent has fallen below that. The closed-connection
  // error when there is no connection or it is closed meanwhile.
  asio::awaitable<Error> waitWritable();
  // Writes one request frame under `requestID` on the current connection.
  asio::awaitable<Error> send(uint32_t requestID, protocol::ByteView payload);
  // The next response frame of the current connection, within the transaction time-out.
  asio::awaitable<Result<protocol::ResponseFrame>> receive();
  // Closes the current connection; operations pending on it fail.
  void drop();
  // For good: drop(), and every later connect() fails with the closed-connection error.
  void close();
  bool isClosed() const { return closed_; }

 private:
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket) {}
    asio::ip::tcp::socket socket;
    protocol::Deadline<asio::ip::tcp::socket> deadline;  // the receiver's only
    protocol::FrameReader reader;
    // The socket inside TLS, when the lane speaks it; one write and one read may be pending
    // in it at once, as on the socket. Made after the socket, gone before it.
    std::optional<tls::Stream<asio::ip::tcp::socket>> tls;
    int64_t sent = 0;
  };

  asio::any_io_executor ex_;
  std::string serverAddr_;
  Duration timeout_;
  int64_t reconnectEvery_;
  std::shared_ptr<tls::ClientContext> tls_;  // null: the bulk protocol in the clear
  protocol::LaneSocketOptions socketOptions_;
  int64_t fwmark_ = 0;                        // the connections' firewall mark; 0: none
  std::shared_ptr<ServerReach> reach_;       // null: nobody to tell
  std::shared_ptr<Conn> conn_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  ConnectWatch lost_;  // gives up on a server out of reach (with a list)
};

}  // namespace vx::client
