#include "cmd/vexlortcp-vpn-launch/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "cmd/vexlortcp-vpn-launch/log.h"
#include "internal/common/exec.h"

namespace vx::launch {

namespace {

constexpr std::string_view kMarker = "# vexlortcp-vpn-launch: ";

Result<std::string> readWhole(const std::string& path, bool follow = true) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errnoError("open " + path + ": ", errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return errnoError("read " + path + ": ", e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 1024 * 1024) break;
  }
  ::close(fd);
  return text;
}

Error writeAll(int fd, std::string_view text, const std::string& what) {
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoError(what, errno);
    put += static_cast<size_t>(n);
  }
  return Error();
}

// A new file renamed over `path` (a link there is replaced, not followed).
Error replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  const size_t slash = path.find_last_of('/');
  const std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          ".vexlortcp-launch-new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("write " + path + ": ", errno);
  Error err = writeAll(fd, text, "write " + path + ": ");
  if (!err && ::fsync(fd) != 0) err = errnoError("write " + path + ": ", errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errnoError("write " + path + ": ", errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Written where it is: /etc/resolv.conf may be a file mounted over another (as in a network
// namespace of `ip netns exec`), which a rename cannot replace.
Error rewriteInPlace(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError("write " + path + ": ", errno);
  Error err = writeAll(fd, text, "write " + path + ": ");
  ::close(fd);
  return err;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string firstWord(const std::string& line, std::string* rest) {
  const std::string t = trimSpace(line);
  const size_t sp = t.find_first_of(" \t");
  if (rest != nullptr) *rest = sp == std::string::npos ? "" : trimSpace(std::string_view(t).substr(sp));
  return t.substr(0, sp);
}

}  // namespace

std::string_view dnsMethodName(DnsMethod m) {
  switch (m) {
    case DnsMethod::Resolvectl: return "resolvectl";
    case DnsMethod::Resolvconf: return "resolvconf";
    case DnsMethod::File: return "resolv.conf";
  }
  return "resolv.conf";
}

DnsMethod chooseDnsMethod(const DnsHost& h) {
  // systemd-resolved only helps when the resolver library asks it (resolv.conf points at
  // its stub); resolvconf writes resolv.conf itself; the file is the one way that is left.
  if (h.resolvectl && h.usesResolved) return DnsMethod::Resolvectl;
  if (h.resolvconf) return DnsMethod::Resolvconf;
  return DnsMethod::File;
}

DnsHost probeDnsHost(const std::string& resolvConf) {
  DnsHost h;
  h.resolvconf = lookPath("resolvconf").has_value();
  if (lookPath("resolvectl")) h.resolvectl = runProgram("resolvectl", {"status"}).ok();
  char target[4096];
  const ssize_t n = ::readlink(resolvConf.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find("/run/systemd/resolve/") !=
                   std::string_view::npos) {
    h.usesResolved = true;
  }
  if (Result<std::string> text = readWhole(resolvConf)) {
    for (const std::string& ns : nameservers(*text)) {
      if (ns == "127.0.0.53" || ns == "127.0.0.54") h.usesResolved = true;
    }
  }
  return h;
}

std::vector<std::string> nameservers(std::string_view resolvConf) {
  std::vector<std::string> out;
  for (const std::string& l : linesOf(resolvConf)) {
    std::string rest;
    if (firstWord(l, &rest) == "nameserver" && !rest.empty()) out.push_back(firstWord(rest, nullptr));
  }
  return out;
}

std::string tunnelResolvConf(std::string_view original, const std::vector<std::string>& servers,
                             const std::string& tunName) {
  std::string t = std::string(kMarker) + "the resolvers of tunnel " + tunName +
                  " while it is up; the original comes back when it ends\n";
  for (const std::string& s : servers) t += "nameserver " + s + "\n";
  for (const std::string& l : linesOf(original)) {
    const std::string w = firstWord(l, nullptr);
    if (w == "search" || w == "domain" || w == "options") t += trimSpace(l) + "\n";
  }
  return t;
}

bool isTunnelResolvConf(std::string_view text) { return text.substr(0, kMarker.size()) == kMarker; }

TunnelDns::TunnelDns(std::string tunName, std::string recordFile, std::string savedFile,
                     std::string resolvConf)
    : tunName_(std::move(tunName)),
      recordFile_(std::move(recordFile)),
      savedFile_(std::move(savedFile)),
      resolvConf_(std::move(resolvConf)) {}

Error TunnelDns::apply(const std::vector<std::string>& servers) {
  const DnsHost host = probeDnsHost(resolvConf_);
  std::vector<DnsMethod> order = {chooseDnsMethod(host)};
  if (order[0] == DnsMethod::Resolvectl && host.resolvconf) order.push_back(DnsMethod::Resolvconf);
  if (order.back() != DnsMethod::File) order.push_back(DnsMethod::File);
  Error last;
  for (DnsMethod m : order) {
    last = apply(servers, m);
    if (!last) return last;
    errLine("DNS by " + std::string(dnsMethodName(m)) + ": " + last.message());
  }
  return last;
}

Error TunnelDns::apply(const std::vector<std::string>& servers, DnsMethod method) {
  method_ = method;
  // The record first: a launcher killed at any point after it leaves what to undo.
  if (Error err = replaceFile(recordFile_, "method " + std::string(dnsMethodName(method)) + "\n", 0600)) {
    return err;
  }
  Error err;
  switch (method) {
    case DnsMethod::Resolvectl: err = applyResolvectl(servers); break;
    case DnsMethod::Resolvconf: err = applyResolvconf(servers); break;
    case DnsMethod::File: err = applyFile(servers); break;
  }
  applied_ = true;
  if (err) {
    revert();
    return err;
  }
  std::string list;
  for (const std::string& s : servers) list += (list.empty() ? "" : " ") + s;
  logLine("DNS " + list + " by " + std::string(dnsMethodName(method)));
  return Error();
}

Error TunnelDns::applyResolvectl(const std::vector<std::string>& servers) {
  std::vector<std::string> args = {"dns", tunName_};
  args.insert(args.end(), servers.begin(), servers.end());
  if (Result<std::string> r = runProgram("resolvectl", args); !r) return r.error();
  // Every name, not only those of a domain of the tunnel's, goes to these resolvers.
  if (Result<std::string> r = runProgram("resolvectl", {"domain", tunName_, "~."}); !r) return r.error();
  return Error();
}

Error TunnelDns::applyResolvconf(const std::vector<std::string>& servers) {
  std::string input;
  for (const std::string& s : servers) input += "nameserver " + s + "\n";
  // -m 0: before the other interfaces; -x: their resolvers are not used meanwhile (openresolv).
  if (Result<std::string> r = runProgram("resolvconf", {"-a", resolvconfName(), "-m", "0", "-x"}, input); !r) {
    return r.error();
  }
  // A resolvconf that does not manage resolv.conf here would leave the old resolvers in use.
  Result<std::string> now = readWhole(resolvConf_);
  const std::vector<std::string> listed = now ? nameservers(*now) : std::vector<std::string>();
  if (listed.empty() || listed.front() != servers.front()) {
    return Error::make("resolvconf did not make " + servers.front() + " the first resolver of " + resolvConf_);
  }
  return Error();
}

Error TunnelDns::applyFile(const std::vector<std::string>& servers) {
  struct stat st;
  std::string original, text;
  if (::lstat(resolvConf_.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoError(resolvConf_ + ": ", errno);
    original = "absent";
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(resolvConf_.c_str(), target, sizeof target - 1);
    if (n <= 0) return errnoError("readlink " + resolvConf_ + ": ", errno);
    original = "link " + std::string(target, static_cast<size_t>(n));
    if (Result<std::string> t = readWhole(resolvConf_)) text = *t;
  } else if (S_ISREG(st.st_mode)) {
    Result<std::string> t = readWhole(resolvConf_, false);
    if (!t) return t.error();
    text = *t;
    if (Error err = replaceFile(savedFile_, text, 0600)) return err;
    original = "file";
  } else {
    return Error::make(resolvConf_ + " is neither a file nor a link");
  }
  if (Error err = replaceFile(recordFile_, "method " + std::string(dnsMethodName(DnsMethod::File)) +
                                               "\noriginal " + original + "\n", 0600)) {
    return err;
  }
  const std::string ours = tunnelResolvConf(text, servers, tunName_);
  return original == "file" ? rewriteInPlace(resolvConf_, ours) : replaceFile(resolvConf_, ours, 0644);
}

void TunnelDns::revertFile(const std::string& original) {
  struct stat st;
  const bool exists = ::lstat(resolvConf_.c_str(), &st) == 0;
  Result<std::string> now = exists && S_ISREG(st.st_mode) ? readWhole(resolvConf_, false)
                                                          : Result<std::string>(std::string());
  if (!exists || !S_ISREG(st.st_mode) || !now || !isTunnelResolvConf(*now)) {
    if (exists || original != "absent") {
      errLine(resolvConf_ + " was changed by someone else while the tunnel was up; left as it is");
    }
    return;
  }
  Error err;
  if (original == "file") {
    Result<std::string> saved = readWhole(savedFile_, false);
    err = saved ? rewriteInPlace(resolvConf_, *saved) : saved.error();
  } else if (original.rfind("link ", 0) == 0) {
    const std::string target = original.substr(5);
    const std::string tmp = resolvConf_ + ".vexlortcp-launch-link";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), resolvConf_.c_str()) != 0) {
      err = errnoError("restore " + resolvConf_ + ": ", errno);
      ::unlink(tmp.c_str());
    }
  } else if (original == "absent") {
    if (::unlink(resolvConf_.c_str()) != 0) err = errnoError("remove " + resolvConf_ + ": ", errno);
  } else {
    err = Error::make("unknown record of " + resolvConf_ + ": " + original);
  }
  if (err) {
    errLine(err.message());
  } else {
    logLine("restored " + resolvConf_);
  }
}

void TunnelDns::revert() {
  Result<std::string> record = readWhole(recordFile_, false);
  if (!record) {
    applied_ = false;
    return;
  }
  std::string method, original;
  for (const std::string& l : linesOf(*record)) {
    std::string rest;
    const std::string key = firstWord(l, &rest);
    if (key == "method") method = rest;
    if (key == "original") original = rest;
  }
  if (method == dnsMethodName(DnsMethod::Resolvectl)) {
    // Gone with the interface anyway; said only while the interface is there.
    if (Result<std::string> r = runProgram("resolvectl", {"revert", tunName_}); r) {
      logLine("DNS of " + tunName_ + " reverted by resolvectl");
    }
  } else if (method == dnsMethodName(DnsMethod::Resolvconf)) {
    if (Result<std::string> r = runProgram("resolvconf", {"-d", resolvconfName(), "-f"}); !r) {
      errLine(r.error().message());
    } else {
      logLine("DNS of " + tunName_ + " removed from resolvconf");
    }
  } else if (method == dnsMethodName(DnsMethod::File) && !original.empty()) {
    revertFile(original);
  }
  ::unlink(recordFile_.c_str());
  ::unlink(savedFile_.c_str());
  applied_ = false;
}

}  // namespace vx::launch
