// The download entry: reads return packets from the TUN device, finds the session that owns
// each one's destination and queues the packet there.
//
// A device with the offload header hands over packets that may stand for many segments
// (up to 64 KiB): a session gets them as the segments they stand for (enqueueOffload).
// One reader per queue of a multi-queue device.
//
// Threads: one plain thread of its own doing blocking reads (one packet per read) into one
// reused buffer (65535 bytes, or 64 KiB and the header with offload). Per packet it takes the registry's read lock for the lookup,
// then, after releasing it, the session's lock in enqueue: never both at once. stop() and
// the destructor run on the owner's thread.
//
// The reader ends when a read fails; a failure is reported through errorf, except the one
// that stop() itself causes by closing the device.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "cmd/vexlortcp-vpn-server/manager.h"
#include "cmd/vexlortcp-vpn-server/tun_device.h"

namespace vx::server {

class TunReader {
 public:
  // Starts the reader thread. The manager must outlive the reader.
  TunReader(std::shared_ptr<TunDevice> tun, vpnManager& manager, debugStats* debug);
  ~TunReader();  // stop()
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

  // Closes the device, so that a blocked read fails, and waits for the thread to end.
  void stop();

 private:
  void loop();

  const std::shared_ptr<TunDevice> tun_;
  vpnManager& manager_;
  debugStats* const debug_;
  // Set by stop() before it closes the device, when the device was still open: the read
  // failure that follows is the stop's own.
  std::atomic<bool> stopClosed_{false};
  std::thread thread_;
};

}  // namespace vx::server
