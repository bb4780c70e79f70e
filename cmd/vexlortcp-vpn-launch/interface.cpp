#include "cmd/vexlortcp-vpn-launch/interface.h"

#include <poll.h>
#include <unistd.h>

#include <vector>

#include "cmd/vexlortcp-vpn-launch/log.h"
#include "cmd/vexlortcp-vpn-launch/routes.h"
#include "internal/common/address_plan.h"
#include "internal/common/output.h"
#include "internal/common/tun_open.h"

namespace vx::launch {

Result<TunInterface> TunInterface::open(const std::string& name, const std::string& ipv4,
                                        const std::string& ipv6, int64_t mtu, bool offload) {
  Result<OpenedTun> opened = openTunDevice(name, {.offload = offload});
  if (!opened.ok()) return opened.error();
  TunInterface tun(opened->fds.at(0), name, opened->features);
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "dev", name, "mtu", std::to_string(mtu)},
      // No link-local address: the kernel would send router solicitations and MLD reports
      // from it, and the server refuses every packet whose source is not the session's.
      {"link", "set", "dev", name, "addrgenmode", "none"},
      // Multicast senders (mDNS, SSDP) pick interfaces that have the flag; the server would
      // refuse what they send.
      {"link", "set", "dev", name, "multicast", "off"},
      {"addr", "replace", ipv4 + "/" + std::to_string(addrplan::kIPv4Bits), "dev", name},
      // Duplicate address detection would only send probes through the tunnel.
      {"-6", "addr", "replace", ipv6 + "/" + std::to_string(addrplan::kIPv6Bits), "dev", name,
       "nodad"},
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
  if (fd_ >= 0) ::close(fd_);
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
