// The packet pumps of the base protocol. uploadLoop reads packets from the TUN descriptor and sends each as PUSH
// fragments on the upload lane; downloadLoop keeps one PULL outstanding on the download lane,
// joins the DATA pieces of a packet and writes it to the TUN descriptor in one write.
//
// An error reply that refuses the one packet (refusal.h) drops that packet, counts it in
// `refused`, and the next packet goes under the same upload sequence number.
//
// Each runs until it puts exactly one error into the queue. Transport failures are retried
// at once, without limit, after the sizer has been told; every retry first lets the
// io_context run other work, so a failure that comes back without suspending cannot starve
// the thread. Once close() has closed a pump's lane there is nothing left to retry on: the
// pump reports the closed-connection error (a quiet end) instead of spinning on it. Nor is a
// server that the lane's TLS does not accept (serverNotAccepted, lane.h): the pump reports it.
#pragma once

#include <memory>

#include <asio.hpp>

#include "cmd/vexlortcp-vpn-client/lane.h"
#include "cmd/vexlortcp-vpn-client/session.h"

namespace vx::client {

inline constexpr size_t kReadBufferSize = 65535;

// The base protocol's pumps and their two lanes, one transaction at a time on each.
class BasePumps final : public Pumps {
 public:
  // The lanes as every lane of the session is made: upload on its main executor, download
  // on its download executor.
  explicit BasePumps(vpnClient& c);

  asio::awaitable<void> uploadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> downloadLoop(std::shared_ptr<ErrorQueue> errors) override;
  asio::awaitable<void> closeUpload() override { co_await upload.Close(); }
  asio::awaitable<void> closeDownload() override { co_await download.Close(); }

  txnLane upload;    // PUSH
  txnLane download;  // PULL

 private:
  vpnClient& c_;
};

// Asks for the base protocol: the 3-byte OPENED, and the base pumps.
const PumpOffer& baseOffer();

}  // namespace vx::client
