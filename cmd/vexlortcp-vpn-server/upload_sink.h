// Where a completed upload goes. The intake (UploadSink::accept) checks the packet against
// the uploading session's addresses and the egress policy, then hands it to the sink: the
// TUN writer of the real server, or the echo into the uploader's own download queue
// (--mock-echo). Nothing outside this room sees the TUN device's write side or its lock.
//
// With offload: a packet may come with its offload header (a super-packet standing for many
// segments); the header is checked with the packet and the source and destination checks
// apply to the super-packet's headers. A TUN device that takes the offload gets the packet
// with its header; one that does not gets the segments, cut here. A batch of uploads
// (UploadBatch) lets the TUN writer join consecutive segments of one TCP flow into one
// super-packet before the write, where the device takes segmentation offload.
//
// Concurrency: accept runs on the io thread of the connection whose PUSH completed the
// packet, under that session's upload lock (so one session's packets reach the device in
// upload order); many sessions call it at once. Each queue of the TUN device has its own
// write lock (a spin-then-wait mutex, a leaf), held for one write(2) only; a thread writes
// to the queue it was given the first time it wrote. An UploadBatch belongs to the one
// call that made it. Everything else of a sink is fixed at construction and read without
// a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"
#include "internal/common/error.h"
#include "internal/common/ipaddr.h"
#include "internal/offload/gso.h"

namespace vx::server {

// The uploader's download queue, where the echo returns a packet.
class ReturnQueue {
 public:
  // False when refused (empty/oversized, closed, full).
  virtual bool enqueue(std::span<const uint8_t> packet) = 0;
  // A packet with its checked offload header.
  virtual bool enqueueOffload(const offload::OffloadHeader& h, std::span<const uint8_t> packet) = 0;

 protected:
  ~ReturnQueue() = default;
};

// The uploading session as the intake sees it.
struct Uploader {
  const IPAddr& ipv4;
  const IPAddr& ipv6;
  ReturnQueue& queue;
};

// The uploads of one batch request, handed to the sink one by one and finished together.
class UploadBatch {
 public:
  virtual ~UploadBatch() = default;
  // What a write held back by the batch met: the packets (records handed over) that the
  // device refused, their segments and bytes as counted when they were taken, the first
  // error.
  struct Outcome {
    int64_t refused = 0;
    uint64_t segments = 0;
    uint64_t bytes = 0;
    Error first;
  };
  // Writes what is held.
  virtual Outcome finish() = 0;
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
  // The same for a packet with an offload header from a peer: the header is checked
  // exactly first ("bad offload header: ...", a malformed packet), and the checks above
  // apply to the packet's own headers. With a batch the sink may hold the packet back
  // until batch->finish(); whatever it holds is in the batch's outcome.
  Error accept(const Uploader& from, const offload::OffloadHeader& h,
               std::span<const uint8_t> packet, UploadBatch* batch);
  // A record that could not even be read as one (its offload prefix malformed): refused as a
  // malformed packet, with this text.
  Error refuseMalformed(Error why) const;
  // A batch for this sink; null when it has no use for one.
  virtual std::unique_ptr<UploadBatch> beginBatch() { return nullptr; }

 protected:
  UploadSink(bool allowPrivate, debugStats* debug) : allowPrivate_(allowPrivate), debug_(debug) {}
  // `h` is checked (plain for the base path).
  virtual Error deliver(const Uploader& from, const offload::OffloadHeader& h,
                        std::span<const uint8_t> packet, UploadBatch* batch) = 0;

 private:
  void countRefusal(std::atomic<uint64_t> debugStats::*counter) const;

  const bool allowPrivate_;
  debugStats* const debug_;  // refusals by kind, for the metrics; may be null
};

// Writes each packet to the device in one write under its queue's lock (with the offload
// header where the device has one). A null device refuses every packet with "VPN TUN is
// unavailable".
// With a record, the intake's refusals are counted in it (refusedSource and the like).
std::shared_ptr<UploadSink> newTunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate,
                                         debugStats* debug = nullptr);

// Queues each packet back into the uploader's download queue, its offload header with it.
std::shared_ptr<UploadSink> newEchoSink(bool allowPrivate, debugStats* debug = nullptr);

}  // namespace vx::server
