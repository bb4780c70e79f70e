// The host's resolvers while the tunnel is up (--dns, "dns =" in a file): given to
// systemd-resolved for the interface (resolvectl) where it runs and /etc/resolv.conf uses it,
// else to resolvconf, else written into /etc/resolv.conf itself. What was done is recorded
// in the state directory before it is done, so that the original comes back on every way
// out: a clean stop, a failed start, and after a crash by the next start or `down`.
// Programs are started from argument lists, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace vx::launch {

enum class DnsMethod { Resolvectl, Resolvconf, File };
std::string_view dnsMethodName(DnsMethod m);  // "resolvectl", "resolvconf", "resolv.conf"

// What the host offers.
struct DnsHost {
  bool resolvectl = false;      // resolvectl is there and systemd-resolved answers it
  bool usesResolved = false;    // /etc/resolv.conf points at systemd-resolved's stub
  bool resolvconf = false;      // a resolvconf program is there
};
DnsMethod chooseDnsMethod(const DnsHost& host);
// Looks at this host: the programs on PATH, `resolvectl status`, /etc/resolv.conf.
DnsHost probeDnsHost(const std::string& resolvConf = "/etc/resolv.conf");

// The addresses of the "nameserver" lines of a resolv.conf text.
std::vector<std::string> nameservers(std::string_view resolvConf);
// The resolv.conf text while the tunnel is up: a first line that says whose it is, the
// tunnel's resolvers, and the original's search, domain and options lines.
std::string tunnelResolvConf(std::string_view original, const std::vector<std::string>& servers,
                             const std::string& tunName);
// True for a text that tunnelResolvConf made.
bool isTunnelResolvConf(std::string_view text);

// The DNS of one tunnel. `recordFile` and `savedFile` are in the state directory.
class TunnelDns {
 public:
  TunnelDns(std::string tunName, std::string recordFile, std::string savedFile,
            std::string resolvConf = "/etc/resolv.conf");
  // Sets the resolvers with the method the host calls for (or `forced`, for tests).
  Error apply(const std::vector<std::string>& servers);
  Error apply(const std::vector<std::string>& servers, DnsMethod method);
  // Undoes what apply did, or what an earlier launcher's record says it did. A resolv.conf
  // that someone else has rewritten since is left as it is, and said so.
  void revert();
  bool applied() const { return applied_; }
  DnsMethod method() const { return method_; }

 private:
  Error applyFile(const std::vector<std::string>& servers);
  Error applyResolvconf(const std::vector<std::string>& servers);
  Error applyResolvectl(const std::vector<std::string>& servers);
  void revertFile(const std::string& original);
  std::string resolvconfName() const { return "tun." + tunName_; }

  std::string tunName_, recordFile_, savedFile_, resolvConf_;
  DnsMethod method_ = DnsMethod::File;
  bool applied_ = false;
};

}  // namespace vx::launch
