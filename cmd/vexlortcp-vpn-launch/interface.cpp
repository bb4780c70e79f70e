#include "cmd/vexlortcp-vpn-launch/interface.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "cmd/vexlortcp-vpn-launch/log.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "internal/common/address_plan.h"
#include "internal/common/output.h"
#include "internal/common/tun_open.h"

namespace vx::launch {

namespace {

std::vector<std::string> addressStep(const std::string& verb, const std::string& addr, const std::string& dev) {
  if (addr.find(':') == std::string::npos) {
    return {"addr", verb, addr + "/" + std::to_string(addrplan::kIPv4Bits), "dev", dev};
  }
  // Duplicate address detection would only send probes through the tunnel.
  std::vector<std::string> s = {"-6", "addr", verb, addr + "/" + std::to_string(addrplan::kIPv6Bits), "dev", dev};
  if (verb != "del") s.push_back("nodad");
  return s;
}

}  // namespace

Result<TunInterface> TunInterface::open(const std::string& name, const std::string& ipv4,
                                        const std::string& ipv6, int64_t mtu, bool offload,
                                        const std::function<void()>& beforePersist) {
  const bool existed = ::if_nametoindex(name.c_str()) != 0;
  Result<OpenedTun> opened = openTunDevice(name, {.offload = offload});
  if (!opened.ok()) return opened.error();
  TunInterface tun(opened->fds.at(0), name, opened->features);
  tun.made_ = !existed;
  tun.ipv4_ = ipv4;
  tun.ipv6_ = ipv6;
  if (tun.made_) {
    if (beforePersist) beforePersist();
    if (::ioctl(tun.fd_, TUNSETPERSIST, 1) != 0) return errnoError("make " + name + " persistent: ", errno);
  }
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", name, "mtu", std::to_string(mtu)},
      // No link-local address: the kernel would send router solicitations and MLD reports
      // from it, and the server refuses every packet whose source is not the session's.
      {"link", "set", "dev", name, "addrgenmode", "none"},
      // Multicast senders (mDNS, SSDP) pick interfaces that have the flag; the server would
      // refuse what they send.
      {"link", "set", "dev", name, "multicast", "off"},
      addressStep("replace", ipv4, name),
      addressStep("replace", ipv6, name),
      {"link", "set", "dev", name, "up"},
  };
  for (const auto& args : steps) {
    Result<std::string> r = runIp(args);
    if (!r.ok()) return r.error();
  }
  logLine(strprintf("interface %s up: mtu %lld, %s/%d, %s/%d%s", name.c_str(),
                    static_cast<long long>(mtu), ipv4.c_str(), addrplan::kIPv4Bits, ipv6.c_str(),
                    addrplan::kIPv6Bits,
                    offload ? (", " + tun.features().describe()).c_str() : ""));
  return tun;
}

TunInterface::~TunInterface() {
  if (fd_ < 0) return;
  // Ordinary again, so that closing it removes it.
  if (made_) (void)::ioctl(fd_, TUNSETPERSIST, 0);
  ::close(fd_);
}

Error TunInterface::setAddresses(const std::string& ipv4, const std::string& ipv6) {
  // The new address comes first, so that the interface is never without one (its routes
  // would go with the last); deleting the old one, the first, would take every later one
  // with it unless they are promoted. Where the switch cannot be written (a read-only
  // /proc/sys), the caller puts the routes back.
  const std::string promote = "/proc/sys/net/ipv4/conf/" + name_ + "/promote_secondaries";
  if (const int fd = ::open(promote.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "1\n", 2);
    ::close(fd);
  }
  for (const auto& [now, was] : {std::pair{ipv4, ipv4_}, std::pair{ipv6, ipv6_}}) {
    if (now == was) continue;
    if (Result<std::string> r = runIp(addressStep("replace", now, name_)); !r.ok()) return r.error();
    (void)runIp(addressStep("del", was, name_));
  }
  ipv4_ = ipv4;
  ipv6_ = ipv6;
  logLine("interface " + name_ + " now has " + ipv4 + " and " + ipv6);
  return Error();
}

uint64_t TunInterface::drain() {
  uint8_t buf[65536 + 512];  // room for a large segment behind its offload header
  uint64_t dropped = 0;
  for (int i = 0; i < 4096; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    if (::read(fd_, buf, sizeof buf) <= 0) break;
    ++dropped;
  }
  return dropped;
}

}  // namespace vx::launch
