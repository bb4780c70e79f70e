// The packet pumps of a bulk session with the lanes capability (docs/protocol.md, "Lanes"):
// the session's traffic in each direction spread over several connections, each batch on
// one of them, so that a segment lost on one connection holds back only what that
// connection carries, and the congestion window and send buffer of one connection no
// longer bound the whole tunnel.
//
// Upload: the pump forms batches as bulk mode's does and keeps them until a reply's "next
// expected" has passed them, up to a window grown toward the path's bandwidth-delay
// product (flow/window.h) and no more than the server holds out of order. Each connection
// has a sender that takes the oldest batch not yet sent as soon as its socket can take
// more (its unsent bytes are kept small, lane_socket.h), so the connection that drains
// first carries the next batch; and a reader of its replies. A connection that fails gives
// its unacknowledged batches back to be sent, in order, by whichever connection is free;
// the server skips what it has applied and puts the rest in order.
//
// Download: each connection keeps PULL NEXT requests outstanding (a few on a new
// connection, one more per reply), each acknowledging the packets written so far; replies
// carry packets numbered by the server as it handed them out, in any order across the
// connections, and the pump writes them to the TUN descriptor in number order, holding
// those that come ahead of a gap. A connection that failed asks, once it is up again, for
// the packets in flight from the first one not yet written (the again mode) until the
// server has no more, then for fresh ones.
//
// Threads: the upload side on the main executor, the download side on the download
// executor, each side's connections and coroutines on its one thread; nothing is shared
// between the two sides but the session's counters. Both put exactly one error into the
// queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/bulk_caps.h"
#include "cmd/vexlortcp-vpn-client/bulk_lane.h"
#include "cmd/vexlortcp-vpn-client/session.h"
#include "internal/protocol/lane_socket.h"

namespace vx::client {

// What a lanes session runs with: the grant's figures and the client's own.
struct LanesConfig {
  int64_t lanes = 1;                    // connections per direction
  int64_t uploadWindowMax = 16 << 20;   // unacknowledged upload bytes at most
  int64_t uploadWindowFloor = 256 << 10;
  size_t batchMax = 64 * 1024;          // bytes of one upload batch
  uint32_t downloadBudget = 32 * 1024;  // packet bytes per download reply
  size_t downloadsOutstanding = 128;    // per connection, at most
  size_t downloadsFirst = 8;            // per new connection
  protocol::LaneSocketOptions socket;   // every lane connection's
};

// The settings of a grant: its lanes and reorder bytes, the client's own sizes otherwise.
LanesConfig laneSettingsFor(const BulkGrant& grant, uint32_t maxBatch,
                             const protocol::LaneSocketOptions& socket);

class LanePumps final : public Pumps {
 public:
  LanePumps(vpnClient& c, LanesConfig s);
  ~LanePumps() override;

  asio::awaitable<void> uploadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> downloadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> closeUpload() override;
  asio::awaitable<void> closeDownload() override;

  const LanesConfig& settings() const { return s_; }
  std::vector<std::unique_ptr<pipeLane>> upload;    // on the main executor
  std::vector<std::unique_ptr<pipeLane>> download;  // on the download executor

 private:
  vpnClient& c_;
  LanesConfig s_;
};

}  // namespace vx::client
