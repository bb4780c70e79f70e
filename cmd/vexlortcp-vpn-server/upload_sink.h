// Where a completed upload goes. The intake (UploadSink::accept) checks the packet against
// the uploading session's addresses and the egress policy, then hands it to the sink: the
// TUN writer of the real server, or the echo into the uploader's own download queue
// (--mock-echo). Nothing outside this room sees the TUN device's write side or its lock.
//
// Concurrency: accept runs on the io thread of the connection whose PUSH completed the
// packet, under that session's upload lock (so one session's packets reach the device in
// upload order); many sessions call it at once. The TUN writer's `writeMu_` (a
// spin-then-wait mutex, a leaf) is held for one write(2) only. Everything else of a sink is
// fixed at construction and read without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"

namespace vx::server {

// The uploader's download queue, where the echo returns a packet.
class ReturnQueue {
 public:
  // False when refused (empty/oversized, closed, full).
  virtual bool enqueue(std::span<const uint8_t> packet) = 0;

 protected:
  ~ReturnQueue() = default;
};

// The uploading session as the intake sees it.
struct Uploader {
  const IPAddr& ipv4;
  const IPAddr& ipv6;
  ReturnQueue& queue;
};

class UploadSink {
 public:
  virtual ~UploadSink() = default;
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  // The intake of one completely reassembled upload. The first refusal of: the packet
  // inspection's, "source X does not match session address", "destination X is blocked;
  // use --allow-private to permit it", then the sink's own ("VPN TUN is unavailable", the
  // device's write error, "short write"). The empty error when the packet was taken; an
  // echo that the queue refuses is lost, and the upload still counts as taken.
  Error accept(const Uploader& from, std::span<const uint8_t> packet);

 protected:
  UploadSink(bool allowPrivate, debugStats* debug) : allowPrivate_(allowPrivate), debug_(debug) {}
  virtual Error deliver(const Uploader& from, std::span<const uint8_t> packet) = 0;

 private:
  void countRefusal(std::atomic<uint64_t> debugStats::*counter) const;

  const bool allowPrivate_;
  debugStats* const debug_;  // refusals by kind, for the metrics; may be null
};

// Writes each packet to the device in one write under the sink's own lock. A null device
// refuses every packet with "VPN TUN is unavailable".
// With a record, the intake's refusals are counted in it (refusedSource and the like).
std::shared_ptr<UploadSink> newTunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate,
                                         debugStats* debug = nullptr);

// Queues each packet back into the uploader's download queue.
std::shared_ptr<UploadSink> newEchoSink(bool allowPrivate, debugStats* debug = nullptr);

}  // namespace vx::server
