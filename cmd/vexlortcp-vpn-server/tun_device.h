// The server's TUN device: one small interface, so that the engines do not care whether
// packets come from a real /dev/net/tun interface or from a socketpair in a test.
// Every read returns one whole packet and every write sends one.
//
// Concurrency: one thread may read while others write. close() may be called from any thread
// at any time, also while a read (or, on a socket, a write) is blocked: it wakes the blocked
// call, waits until no call is using the descriptor any more and only then releases the
// descriptor number, so a read or write can never land on a file that reused the number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/tun_open.h"

namespace vx::server {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Blocking read of one packet into buf; the packet's length.
  virtual Result<size_t> read(uint8_t* buf, size_t capacity) = 0;
  // One write call of the whole packet; the number of bytes the call took.
  virtual Result<size_t> write(const uint8_t* data, size_t n) = 0;
  // One write call of `head` and `body` together, as one packet (the offload header and the
  // packet behind it); the number of bytes the call took. By default joined and written.
  virtual Result<size_t> write2(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // Closes the descriptor; later reads and writes fail with the closed-descriptor error.
  // Safe to call more than once and from any thread.
  virtual void close() = 0;
  // True once close() has begun.
  virtual bool isClosed() const = 0;
  virtual const std::string& name() const = 0;
  // What the device took when it was opened: with the offload header, every read begins
  // with it and every write must.
  // By default none: a plain device.
  virtual const TunFeatures& features() const;
  // The device's further queues (a multi-queue device): each read and written on its own,
  // and closed with this one. By default none: a single queue.
  virtual const std::vector<std::shared_ptr<TunDevice>>& otherQueues() const;
};

// Adopts an open descriptor (a TUN interface, or one end of a SOCK_SEQPACKET socketpair in
// tests). The device owns the descriptor. Errors carry "read <name>: " / "write <name>: ".
// A socket whose peer has gone away reads as "read <name>: EOF" rather than as an endless
// run of empty packets.
std::shared_ptr<TunDevice> newFdTunDevice(int fd, std::string name, TunFeatures features = {});

// A device over every queue of an opened TUN interface: the first descriptor is the device
// itself, the others its otherQueues().
std::shared_ptr<TunDevice> newFdTunDevice(OpenedTun tun, std::string name);

}  // namespace vx::server
