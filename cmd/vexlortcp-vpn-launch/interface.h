// The TUN interface that the launcher makes (or attaches to) and holds for its whole run,
// so that the interface and its routes stay while no client runs: what the kernel routes
// into it meanwhile is read here and dropped, never sent on another route.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/error.h"
#include "internal/common/tun_open.h"

namespace vx::launch {

class TunInterface {
 public:
  // Opens the interface and gives it the MTU, the client's VPN addresses (with the plan's
  // prefixes) and no link-local address, multicast or duplicate address detection, then
  // sets it up and says so. The error is the first failing step's. With `offload`, the
  // descriptor has the kernel's offload header and segmentation offload where the kernel
  // takes them (features() says what it took).
  static Result<TunInterface> open(const std::string& name, const std::string& ipv4,
                                   const std::string& ipv6, int64_t mtu, bool offload = false);
  TunInterface(TunInterface&& o) noexcept
      : fd_(o.fd_), name_(std::move(o.name_)), features_(o.features_) {
    o.fd_ = -1;
  }
  TunInterface& operator=(TunInterface&&) = delete;
  ~TunInterface();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const TunFeatures& features() const { return features_; }
  // Reads and drops the packets queued now (at most 4096); returns how many.
  uint64_t drain();

 private:
  TunInterface(int fd, std::string name, TunFeatures f)
      : fd_(fd), name_(std::move(name)), features_(f) {}
  int fd_ = -1;
  std::string name_;
  TunFeatures features_;
};

}  // namespace vx::launch
