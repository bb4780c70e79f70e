// The TUN interface that the launcher makes (or attaches to) and holds for its whole run,
// so that the interface and its routes stay while no client runs: what the kernel routes
// into it meanwhile is read here and dropped, never sent on another route. An interface it
// made is persistent while the tunnel is meant to be up: a launcher killed outright leaves
// it, and its routes then lead nowhere instead of to the plain network, until the next
// launcher or `down` removes it. A clean end makes it ordinary again and closes it, which
// removes it.
#pragma once

#include <cstdint>
#include <functional>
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
  // `beforePersist` runs once the interface is there and before it is made persistent (the
  // launcher records it there).
  static Result<TunInterface> open(const std::string& name, const std::string& ipv4,
                                   const std::string& ipv6, int64_t mtu, bool offload = false,
                                   const std::function<void()>& beforePersist = {});
  TunInterface(TunInterface&& o) noexcept
      : fd_(o.fd_),
        name_(std::move(o.name_)),
        features_(o.features_),
        made_(o.made_),
        ipv4_(o.ipv4_),
        ipv6_(o.ipv6_) {
    o.fd_ = -1;
  }
  TunInterface& operator=(TunInterface&&) = delete;
  ~TunInterface();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const TunFeatures& features() const { return features_; }
  // Reads and drops the packets queued now (at most 4096); returns how many.
  uint64_t drain();
  // The client's addresses from now on, in place of the ones it had. Routes into the
  // interface may have gone meanwhile (Routes::reapply puts them back).
  Error setAddresses(const std::string& ipv4, const std::string& ipv6);
  // Whether this launcher made it (else it was there, persistent, and stays so).
  bool made() const { return made_; }

 private:
  TunInterface(int fd, std::string name, TunFeatures f)
      : fd_(fd), name_(std::move(name)), features_(f) {}
  int fd_ = -1;
  std::string name_;
  TunFeatures features_;
  bool made_ = false;
  std::string ipv4_, ipv6_;
};

}  // namespace vx::launch
