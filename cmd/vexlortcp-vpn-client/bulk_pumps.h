// The packet pumps of bulk mode (docs/protocol.md), used once the server has answered OPEN
// with the long OPENED.
//
// The upload pump forms a batch of whatever the TUN descriptor has ready (one packet when
// traffic is light), sends it on the pipelined upload lane without waiting for earlier
// replies, and keeps every batch until a reply's "next expected" has passed it, up to
// kBulkUploadWindow bytes. A second coroutine reads the replies. After a transport failure
// the lane is dialled anew and every batch not yet acknowledged is sent again, unchanged;
// the server skips what it has already applied. After --chunk-reconnect-every requests the
// lane stops sending, waits for the replies in flight and goes on over a new connection.
//
// The download pump keeps up to kBulkDownloadsOutstanding batched PULLs outstanding (from
// kBulkDownloadsFirst on a new connection, one more per reply) on a pipelined
// download lane, each acknowledging the packets written so far and asking for up to
// kBulkDownloadBudget bytes from the first packet not yet written (the server serves each
// from where the reply before it on the connection ended), and writes the packets of each
// reply to the TUN descriptor. After a transport failure it asks again, on a new
// connection, from the first packet not yet written.
//
// Both put exactly one error into the queue, as the base pumps do (a server that the lanes'
// TLS does not accept included); refused packets do not end the upload: they are counted
// and reported in a line now and then.
#pragma once

#include <cstddef>
#include <memory>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/bulk_caps.h"
#include "cmd/vexlortcp-vpn-client/bulk_lane.h"
#include "cmd/vexlortcp-vpn-client/session.h"

namespace vx::client {

// Sizes chosen by measurement on a 40 ms path (docs/protocol.md, "How our client uses it").
// Upload: 4 MiB in flight is twice what 400 Mbit/s needs in 40 ms; batches of 256 KiB
// keep a resend after a reset small. Download: 4 MiB of credit covers 800 Mbit/s over
// 40 ms, in small replies, because a reply's packets reach the TUN only once the whole
// frame is in: 1 MiB replies held packets back ~30 ms, which inflated the inner TCP's round
// trip and overflowed the server's queue of unacknowledged packets. Many requests also keep
// one waiting at the server nearly always, so a lone packet (an upload's TCP ACK) goes
// down at once. Waiting requests cost the server nothing: it reads one after another.
inline constexpr size_t kBulkBatchMax = 256 * 1024;           // bytes of one upload request
inline constexpr size_t kBulkUploadWindow = 4 * 1024 * 1024;  // unacknowledged upload bytes
inline constexpr uint32_t kBulkDownloadBudget = 32 * 1024;  // packet bytes per download reply
inline constexpr size_t kBulkDownloadsOutstanding = 128;
// A new download connection's requests at first; one more per reply up to the above, which
// doubles them each round trip (4 round trips to the full number).
inline constexpr size_t kBulkDownloadsFirst = 8;

// Bulk mode's pumps and their two pipelined lanes.
class BulkPumps final : public Pumps {
 public:
  // maxBatch: the largest batch the server takes (its long OPENED); 0 for no limit of its own.
  // grant: the capabilities the server granted (none from a version 1 server). With
  // segmentation offload, every record carries its offload prefix and a super-packet
  // crosses as one (offload_record.h).
  BulkPumps(vpnClient& c, uint32_t maxBatch, BulkGrant grant = {});

  asio::awaitable<void> uploadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> downloadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> closeUpload() override {
    upload.close();
    co_return;
  }
  asio::awaitable<void> closeDownload() override {
    download.close();
    co_return;
  }

  pipeLane upload;    // PUSH BATCH, on the session's main executor
  pipeLane download;  // PULL BATCH, on its download executor

 private:
  vpnClient& c_;
  uint32_t maxBatch_;
  BulkGrant grant_;
  bool offloadRecords_;
};

// Asks for bulk mode: the OPEN request frame carries kBulkMagic. The long OPENED gets the
// bulk pumps; a base server's 3-byte OPENED the base pumps, as if nothing had been asked.
// This offer wishes for nothing beyond version 1.
const PumpOffer& bulkOffer();
// The same, and from a server of version 2 or later it asks for `wishes` (bulk_caps.h)
// before the pumps start. Granted lanes get the lanes' pumps (lane_pumps.h), whose
// connections get `socket`.
std::shared_ptr<const PumpOffer> bulkOfferWith(BulkWishes wishes,
                                               protocol::LaneSocketOptions socket = {});

// What OPEN asks for with these options: a bulk offer with their wishes with `bulk`, else
// baseOffer().
std::shared_ptr<const PumpOffer> offerFor(const vpnClientOptions& o);

}  // namespace vx::client
