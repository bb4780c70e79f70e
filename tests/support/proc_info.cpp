#include "tests/support/proc_info.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vx::testing {

namespace {

std::optional<long> statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the blanks after the field name and stops at the unit, so "VmRSS:   1234 kB"
    // gives 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

// Socket inodes behind the descriptors of a process.
std::set<unsigned long> socketInodes(pid_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[128];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // "." and ".." are no symbolic links, so readlink fails on them and they drop out here.
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<long> rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold blanks: the fields are counted after its end.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long tick = ::sysconf(_SC_CLK_TCK);
  return double(utime + stime) / double(tick > 0 ? tick : 100);
}

long hostTcpMemPages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const size_t at = line.find(" mem ");
    if (at == std::string::npos) return -1;
    return std::stol(line.substr(at + 5));
  }
  return -1;
}
std::optional<long> peakRssKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

int establishedConnectionsTo(pid_t pid, uint16_t remotePort) {
  const std::set<unsigned long> mine = socketInodes(pid);
  // Counted by inode: the tables are read a page at a time, and a connection made or ended
  // elsewhere meanwhile shifts the kernel's place in them, so a line can come twice.
  std::set<unsigned long> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column titles
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      const unsigned long port = std::stoul(remote.substr(colon + 1), nullptr, 16);
      if (port == remotePort && mine.count(inode) != 0) found.insert(inode);
    }
  }
  return static_cast<int>(found.size());
}

long raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  // A plain cast would turn RLIM_INFINITY into -1, the value that reports failure.
  return lim.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(lim.rlim_cur);
}

}  // namespace vx::testing
