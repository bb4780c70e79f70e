// The host's resolvers while a tunnel is up: the way the host calls for, the resolv.conf
// text, and resolv.conf put back byte for byte on every way out, a crash included.
#include "cmd/vexlortcp-vpn-launch/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vx::launch {
namespace {

namespace fs = std::filesystem;

TEST(ChooseDnsMethod, ResolvedWhereResolvConfUsesItElseResolvconfElseTheFile) {
  struct Case {
    DnsHost host;
    DnsMethod want;
  } cases[] = {
      {{true, true, true}, DnsMethod::Resolvectl},
      {{true, true, false}, DnsMethod::Resolvectl},
      {{true, false, true}, DnsMethod::Resolvconf},  // resolved runs, but nobody asks it
      {{true, false, false}, DnsMethod::File},
      {{false, true, true}, DnsMethod::Resolvconf},  // a stub line, but no resolved to talk to
      {{false, false, true}, DnsMethod::Resolvconf},
      {{false, false, false}, DnsMethod::File},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseDnsMethod(c.host), c.want)
        << c.host.resolvectl << c.host.usesResolved << c.host.resolvconf;
  }
}

TEST(TunnelResolvConf, OursFirstWithTheOriginalsSearchAndOptions) {
  const std::string original =
      "# from DHCP\nnameserver 192.168.1.1\nnameserver fe80::1%eth0\nsearch lan example.net\n"
      "options edns0 trust-ad\nsortlist 130.155.160.0\n";
  EXPECT_EQ(nameservers(original), (std::vector<std::string>{"192.168.1.1", "fe80::1%eth0"}));
  const std::string ours = tunnelResolvConf(original, {"10.0.0.53", "2001:db8::53"}, "vx0");
  EXPECT_EQ(ours,
            "# vexlortcp-vpn-launch: the resolvers of tunnel vx0 while it is up; the original comes "
            "back when it ends\nnameserver 10.0.0.53\nnameserver 2001:db8::53\nsearch lan example.net\n"
            "options edns0 trust-ad\n");
  EXPECT_TRUE(isTunnelResolvConf(ours));
  EXPECT_FALSE(isTunnelResolvConf(original));
  EXPECT_EQ(nameservers(ours), (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file way on a resolv.conf of the test's own: a regular file, a link, none; a clean
// revert, one by a new launcher after a crash, and one after someone else rewrote it.
TEST(TunnelDns, TheFileComesBackAsItWas) {
  char tmpl[] = "/tmp/vx-launch-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path conf = dir / "resolv.conf", record = dir / "t.dns", saved = dir / "t.resolv.conf";
  const std::string original = "nameserver 192.168.1.1\nsearch lan\n\n# no line feed at the end";
  auto dns = [&] { return TunnelDns("vx0", record.string(), saved.string(), conf.string()); };
  enum Start { File, Link, None };
  enum End { Clean, Crash, Changed };
  for (Start start : {File, Link, None}) {
    for (End end : {Clean, Crash, Changed}) {
      const std::string name = std::to_string(start) + "/" + std::to_string(end);
      fs::remove(conf);
      if (start == File) std::ofstream(conf, std::ios::binary) << original;
      if (start == Link) {
        std::ofstream(dir / "target", std::ios::binary) << original;
        fs::create_symlink("target", conf);
      }
      ::chmod(conf.c_str(), 0644);
      {
        TunnelDns d = dns();
        ASSERT_FALSE(d.apply({"10.0.0.53"}, DnsMethod::File)) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(conf))) << name;
        EXPECT_EQ(nameservers(slurp(conf)), std::vector<std::string>{"10.0.0.53"}) << name;
        if (start == Link) {
          EXPECT_EQ(slurp(dir / "target"), original) << "the target is not written\n" << name;
        }
        if (end == Changed) std::ofstream(conf, std::ios::binary) << "nameserver 9.9.9.9\n";
        if (end != Crash) d.revert();
      }
      if (end == Crash) dns().revert();  // the next launcher, from the record
      if (end == Changed) {
        EXPECT_EQ(slurp(conf), "nameserver 9.9.9.9\n") << "someone else's is left alone\n" << name;
      } else if (start == File) {
        EXPECT_EQ(slurp(conf), original) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(conf))) << name;
      } else if (start == Link) {
        ASSERT_TRUE(fs::is_symlink(conf)) << name;
        EXPECT_EQ(fs::read_symlink(conf), "target") << name;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(conf))) << name;
      }
      EXPECT_FALSE(fs::exists(record)) << name;
      EXPECT_FALSE(fs::exists(saved)) << name;
      dns().revert();  // nothing recorded: nothing happens
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vx::launch
