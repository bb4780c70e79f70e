// The Linux TUN interface, opened by name: shared by the server's host setup and the
// client's launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace vx {

// Creates the TUN interface `name`, or attaches to an existing one of that name (IFF_TUN |
// IFF_NO_PI, close-on-exec, blocking), and returns its descriptor. A failure names its
// step, "open /dev/net/tun: <reason>" or "create TUN interface <name>: <reason>", with the
// system's reason alone as the cause.
Result<int> openTunInterface(const std::string& name);

// What a TUN device was asked for beyond the plain one.
struct TunRequest {
  // The kernel's offload header before every packet (IFF_VNET_HDR), with checksum and TCP
  // segmentation offload and, where the kernel has it, UDP segmentation offload: reads
  // may then hand over TCP and UDP packets of up to 64 KiB that stand for many, and writes
  // may give such packets to the kernel.
  bool offload = false;
  // Queues (IFF_MULTI_QUEUE): one descriptor per queue, each read and written on its own.
  // 1: a single-queue device, as openTunInterface makes.
  int queues = 1;
};

// What the device took. Every descriptor of it has the same.
struct TunFeatures {
  bool vnetHeader = false;  // every read and write begins with the 10-byte offload header
  bool checksum = false;    // partial checksums both ways
  bool tcpSegmentation = false;
  bool udpSegmentation = false;
  bool offloadsAnything() const { return checksum || tcpSegmentation || udpSegmentation; }
  // "offload=tso+uso", "offload=tso", "offload=checksum", "offload=none (header only)",
  // "offload=off": how the server and the launcher say what they got.
  std::string describe() const;
};

struct OpenedTun {
  std::vector<int> fds;  // one per queue, close-on-exec, blocking
  TunFeatures features;
};

// The system calls the opening uses, so that tests can make a device refuse.
struct TunSystem {
  std::function<int()> openDevice;                           // /dev/net/tun; -1 and errno
  std::function<int(int fd, unsigned long request, void* arg)> ioctl;  // -1 and errno
  static const TunSystem& real();
};

// Opens the interface as `request` asks, falling back step by step where the kernel or the
// device refuses: offload without UDP segmentation, then with the header but no offload;
// a device that refuses the header altogether, plain; a device that refuses more than one
// queue (an existing single-queue one), one queue. Errors as openTunInterface's; a
// fallback is no error (`features` and fds.size() say what was taken).
Result<OpenedTun> openTunDevice(const std::string& name, const TunRequest& request,
                                const TunSystem& sys = TunSystem::real());

}  // namespace vx
