#include "cmd/vexlortcp-vpn-server/options.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tls/test_certs.h"
#include "internal/tls/tls.h"

namespace vx::server {
namespace {

using namespace std::chrono_literals;

constexpr const char kVersion[] = "9.8.7-test";
constexpr const char kSecret[] = "s3cret-t0ken";

// The usage text, as a run with -h prints it.
std::string usage() { return parseServerOptions({"-h"}, kVersion).out; }

// Files the cases name: a certificate with its key, a key of another certificate, a token
// file. "{dir}" in a case's arguments stands for the folder that holds them.
class Files {
 public:
  Files() {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-opts-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    const tls::testing::KeyedCert mine = tls::testing::selfSigned({});
    const tls::testing::KeyedCert other = tls::testing::selfSigned({});
    tls::testing::writeFile(dir_, "cert.pem", mine.certPem);
    tls::testing::writeFile(dir_, "key.pem", mine.keyPem);
    tls::testing::writeFile(dir_, "other.key", other.keyPem);
    tls::testing::writeFile(dir_, "token", std::string(kSecret) + "\n");
    tls::testing::writeFile(dir_, "empty", "");
    const std::string tokens =
        tls::testing::writeFile(dir_, "tokens", "alice a-s3cret\nbob b-s3cret\n");
    ::chmod(tokens.c_str(), 0600);
    const std::string open = tls::testing::writeFile(dir_, "tokens-open", "alice a-s3cret\n");
    ::chmod(open.c_str(), 0644);
    const std::string bad = tls::testing::writeFile(dir_, "tokens-bad", "a-s3cret\n");
    ::chmod(bad.c_str(), 0600);
    (void)::symlink(tokens.c_str(), (dir_ + "/tokens-link").c_str());
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

  std::vector<std::string> expand(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (std::string a : args) {
      for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir_);
      out.push_back(a);
    }
    return out;
  }

 private:
  std::string dir_;
};

const Files& files() {
  static const Files f;
  return f;
}

const std::string kToken = std::string("--token=") + kSecret;

// Every way the command line ends the program, in the order the checks run: each case
// gives its exit status and its exact output. "{usage}" in a text is the usage text.
struct EndCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // standard error, exactly
  std::string out = "";
};

class CommandLineEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(CommandLineEnds, WithItsTextAndStatus) {
  const EndCase& c = GetParam();
  const ServerStart start = parseServerOptions(files().expand(c.args), kVersion);
  EXPECT_FALSE(start.options);
  EXPECT_EQ(start.status, c.status);
  auto expand = [](std::string text) {
    for (size_t at; (at = text.find("{usage}")) != std::string::npos;) text.replace(at, 7, usage());
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, files().dir());
    return text;
  };
  EXPECT_EQ(start.err, expand(c.err));
  EXPECT_EQ(start.out, expand(c.out));
  // The token never shows, whatever ends the program.
  EXPECT_EQ(start.err.find(kSecret), std::string::npos);
  EXPECT_EQ(start.out.find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineEnds,
    ::testing::Values(
        // The flags' own syntax, with the usage text.
        EndCase{"help", {"-h"}, 0, "", "{usage}"},
        EndCase{"help_after_a_flag", {kToken, "--help"}, 0, "", "{usage}"},
        EndCase{"undefined_flag", {kToken, "--no-such-flag"}, 2,
                "flag provided but not defined: -no-such-flag\n{usage}"},
        EndCase{"bad_integer", {"--port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n{usage}"},
        EndCase{"missing_value", {"--port"}, 2, "flag needs an argument: -port\n{usage}"},
        EndCase{"bad_boolean", {"--auto-nat=maybe"}, 2,
                "invalid boolean value \"maybe\" for -auto-nat: parse error\n{usage}"},
        EndCase{"duration_without_unit", {"--poll-wait=5"}, 2,
                "invalid value \"5\" for flag -poll-wait: time: missing unit in duration \"5\"\n{usage}"},
        // --version goes before every check.
        EndCase{"version", {"--version", "--chunk-max=1"}, 0, "", "vexlortcp-vpn-server 9.8.7-test\n"},
        // chunk-max, then mtu, then the token, then max-connections.
        EndCase{"chunk_max_31", {kToken, "--chunk-max=31"}, 2, "--chunk-max must be 32-65535\n"},
        EndCase{"chunk_max_65536", {kToken, "--chunk-max=65536"}, 2, "--chunk-max must be 32-65535\n"},
        EndCase{"chunk_max_before_mtu", {"--chunk-max=31", "--mtu=575"}, 2,
                "--chunk-max must be 32-65535\n"},
        EndCase{"mtu_575", {kToken, "--mtu=575"}, 2, "--mtu must be 576-9000\n"},
        EndCase{"mtu_9001", {kToken, "--mtu=9001"}, 2, "--mtu must be 576-9000\n"},
        EndCase{"mtu_before_token", {"--mtu=9001"}, 2, "--mtu must be 576-9000\n"},
        EndCase{"no_token", {}, 2, "--token is required\n{usage}"},
        EndCase{"empty_token", {"--token="}, 2, "--token is required\n{usage}"},
        EndCase{"token_and_token_file", {kToken, "--token-file={dir}/token"}, 2,
                "--token and --token-file cannot be used together\n"},
        EndCase{"empty_token_file", {"--token-file={dir}/empty"}, 2,
                "--token-file: {dir}/empty holds no token\n"},
        EndCase{"missing_token_file", {"--token-file={dir}/none"}, 2,
                "--token-file: open {dir}/none: No such file or directory\n"},
        EndCase{"token_before_max_connections", {"--max-connections=-1"}, 2,
                "--token is required\n{usage}"},
        EndCase{"negative_max_connections", {kToken, "--max-connections=-1", "--metrics-listen=x"}, 2,
                "--max-connections must be 0 or more\n"},
        // The source prefix lengths, each within its family's bits.
        EndCase{"prefix_v4_over_32", {kToken, "--unproven-prefix-v4=33"}, 2,
                "--unproven-prefix-v4 must be 0-32\n"},
        EndCase{"prefix_v4_negative", {kToken, "--unproven-prefix-v4=-1"}, 2,
                "--unproven-prefix-v4 must be 0-32\n"},
        EndCase{"prefix_v6_over_128", {kToken, "--unproven-prefix-v6=129", "--metrics-listen=x"}, 2,
                "--unproven-prefix-v6 must be 0-128\n"},
        // Then the metrics address, then the TLS flags.
        EndCase{"metrics_listen_no_port", {kToken, "--metrics-listen=nonsense", "--tls-required"}, 2,
                "--metrics-listen nonsense: want HOST:PORT, [IPV6]:PORT or :PORT\n"},
        EndCase{"metrics_listen_port_0", {kToken, "--metrics-listen=127.0.0.1:0"}, 2,
                "--metrics-listen 127.0.0.1:0: the port must be 1-65535\n"},
        EndCase{"tls_cert_without_key", {kToken, "--tls-cert={dir}/cert.pem", "--tls-required"}, 2,
                "--tls-cert and --tls-key go together: give both or neither\n"},
        EndCase{"tls_key_without_cert", {kToken, "--tls-key={dir}/key.pem"}, 2,
                "--tls-cert and --tls-key go together: give both or neither\n"},
        EndCase{"tls_required_without_tls", {kToken, "--tls-required"}, 2,
                "--tls-required needs --tls-cert and --tls-key\n"},
        EndCase{"tls_cert_missing", {kToken, "--tls-cert={dir}/none.pem", "--tls-key={dir}/key.pem"}, 2,
                "load TLS certificate {dir}/none.pem: No such file or directory\n"},
        EndCase{"tls_key_of_another_cert", {kToken, "--tls-cert={dir}/cert.pem", "--tls-key={dir}/other.key"},
                2, "TLS key {dir}/other.key does not belong to certificate {dir}/cert.pem\n"},
        EndCase{"tokens_file_missing", {"--tokens-file={dir}/none"}, 2,
                "--tokens-file: open {dir}/none: No such file or directory\n"},
        EndCase{"tokens_file_with_no_path", {"--tokens-file="}, 2, "--tokens-file needs a path\n"},
        EndCase{"tokens_file_others_may_read", {"--tokens-file={dir}/tokens-open"}, 2,
                "--tokens-file: {dir}/tokens-open may be read or written by others (mode 0644); "
                "make it private: chmod 600 {dir}/tokens-open\n"},
        EndCase{"tokens_file_a_link", {"--tokens-file={dir}/tokens-link"}, 2,
                "--tokens-file: {dir}/tokens-link is a symbolic link; name the file itself\n"},
        EndCase{"tokens_file_a_bad_line", {kToken, "--tokens-file={dir}/tokens-bad"}, 2,
                "--tokens-file: {dir}/tokens-bad: line 1: want NAME SECRET\n"},
        EndCase{"log_level_unknown", {kToken, "--log-level=debug", "--metrics-listen=x"}, 2,
                "--log-level must be info or off\n"},
        EndCase{"print_pin_without_a_cert", {"--print-pin", "--tls-key={dir}/key.pem"}, 2,
                "--print-pin needs --tls-cert FILE\n"},
        EndCase{"print_pin_of_a_missing_cert", {"--print-pin", "--tls-cert={dir}/none.pem"}, 2,
                "open {dir}/none.pem: No such file or directory\n"},
        EndCase{"tls_key_that_is_no_key", {kToken, "--tls-cert={dir}/cert.pem", "--tls-key={dir}/cert.pem"},
                2,
                "load TLS key {dir}/cert.pem: no PEM private key in it "
                "(a \"-----BEGIN ... PRIVATE KEY-----\" block)\n"},
        EndCase{"proxy_protocol_without_sources", {kToken, "--proxy-protocol"}, 2,
                "--proxy-protocol needs --proxy-from: the load balancers' networks\n"},
        EndCase{"proxy_from_without_the_protocol", {kToken, "--proxy-from=10.0.0.0/8"}, 2,
                "--proxy-from needs --proxy-protocol\n"},
        EndCase{"proxy_from_not_a_network", {kToken, "--proxy-protocol", "--proxy-from=10.0.0.0/8,lb1"}, 2,
                "--proxy-from: not a network: \"lb1\"\n"},
        EndCase{"proxy_from_empty", {kToken, "--proxy-protocol", "--proxy-from=,"}, 2,
                "--proxy-protocol needs --proxy-from: the load balancers' networks\n"},
        EndCase{"negative_drain", {kToken, "--drain-for=-1s"}, 2, "--drain-for must be 0 or more\n"}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// With the token alone every setting has its documented default.
TEST(ServerOptions, DefaultsWithTheTokenAlone) {
  const ServerStart start = parseServerOptions({kToken}, kVersion);
  ASSERT_TRUE(start.options) << start.err;
  const ServerOptions& o = *start.options;
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 53);
  EXPECT_EQ(o.token, kSecret);
  EXPECT_EQ(o.maxConnections, 20000);
  EXPECT_EQ(o.slots.evictAfter, 10s);
  EXPECT_EQ(o.slots.unprovenPerPrefix, 64);
  EXPECT_EQ(o.slots.prefixBits4, 32);
  EXPECT_EQ(o.slots.prefixBits6, 64);
  EXPECT_EQ(o.slots.pressureDeadline, 5s);
  EXPECT_EQ(o.engine.maxChunk, 65535);
  EXPECT_EQ(o.engine.maxPackets, 2048);
  EXPECT_EQ(o.engine.maxQueuedBytes, machineMemory() / 8);
  EXPECT_EQ(o.engine.maxSessionsPerAddress, 64);
  EXPECT_EQ(o.engine.maxSessionsPerPrefix, 256);
  EXPECT_EQ(o.engine.maxSessions, 65535);
  EXPECT_EQ(o.engine.maxConnectionsPerSession, 64);
  EXPECT_EQ(o.engine.maxUnreadReplyBytes, 8 << 20);
  EXPECT_EQ(o.engine.pollWait, 100ms);
  EXPECT_EQ(o.engine.timeout, 300s);
  EXPECT_TRUE(o.engine.bulk);
  EXPECT_EQ(o.engine.sink, nullptr);  // wired by the start-up, not by a flag
  EXPECT_EQ(o.engine.debug, nullptr);
  EXPECT_EQ(o.tun, "vexlortcp0");
  EXPECT_EQ(o.mtu, 1280);
  EXPECT_TRUE(o.autoNAT);
  EXPECT_FALSE(o.allowPrivate);
  EXPECT_FALSE(o.mockEcho);
  EXPECT_FALSE(o.debug);
  EXPECT_FALSE(o.debugPackets);
  EXPECT_EQ(o.debugStatsInterval, 10s);
  EXPECT_EQ(o.metricsPort, 0);
  EXPECT_EQ(o.version, kVersion);
  EXPECT_EQ(o.tls, nullptr);
  EXPECT_FALSE(o.tlsRequired);
  EXPECT_FALSE(o.proxyFrom);
  EXPECT_EQ(o.drainFor, 0s);
}

// Every flag set away from its default lands in its own setting: a flag tied to the wrong
// field shows here.
TEST(ServerOptions, EveryFlagReachesItsSetting) {
  const ServerStart start = parseServerOptions(
      files().expand({"--host=::1", "--port=0x10", "--token-file={dir}/token",
                      "--max-connections=0", "--evict-idle-after=0s", "--chunk-max=32",
                      "--max-unproven-per-prefix=5", "--unproven-prefix-v4=24",
                      "--unproven-prefix-v6=56", "--unproven-deadline=2s",
                      "--vpn-buffered-packets=7", "--vpn-buffered-bytes=0",
                      "--max-sessions-per-address=-3", "--max-sessions-per-prefix=9",
                      "--max-sessions=11", "--max-connections-per-session=3",
                      "--max-unread-reply-bytes=4096", "--poll-wait=1m30s",
                      "--session-timeout=2s", "--tun=t9", "--mtu=9000", "--auto-nat=false",
                      "--bulk=false", "--allow-private", "--mock-echo", "-debug",
                      "--debug-packets", "--debug-stats-interval=-1s",
                      "--metrics-listen=[::1]:9100", "--tls-cert={dir}/cert.pem",
                      "--tls-key={dir}/key.pem", "--tls-required", "--proxy-protocol",
                      "--proxy-from=10.1.0.0/16, 2001:db8::/32", "--proxy-from", "192.0.2.9",
                      "--drain-for=45s", "ignored-from-here",
                      "--mtu=1"}),
      kVersion);
  ASSERT_TRUE(start.options) << start.err;
  const ServerOptions& o = *start.options;
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 16);
  EXPECT_EQ(o.token, kSecret);  // the file's trailing line feed is not part of it
  EXPECT_EQ(o.maxConnections, 0);
  EXPECT_EQ(o.slots.evictAfter, 0s);
  EXPECT_EQ(o.slots.unprovenPerPrefix, 5);
  EXPECT_EQ(o.slots.prefixBits4, 24);
  EXPECT_EQ(o.slots.prefixBits6, 56);
  EXPECT_EQ(o.slots.pressureDeadline, 2s);
  EXPECT_EQ(o.engine.maxSessionsPerPrefix, 9);
  EXPECT_EQ(o.engine.maxSessions, 11);
  EXPECT_EQ(o.engine.maxConnectionsPerSession, 3);
  EXPECT_EQ(o.engine.maxUnreadReplyBytes, 4096);
  EXPECT_EQ(o.engine.maxChunk, 32);
  EXPECT_EQ(o.engine.maxPackets, 7);
  EXPECT_EQ(o.engine.maxQueuedBytes, 0);
  EXPECT_EQ(o.engine.maxSessionsPerAddress, -3);
  EXPECT_EQ(o.engine.pollWait, 90s);
  EXPECT_EQ(o.engine.timeout, 2s);
  EXPECT_FALSE(o.engine.bulk);
  EXPECT_EQ(o.tun, "t9");
  EXPECT_EQ(o.mtu, 9000);
  EXPECT_FALSE(o.autoNAT);
  EXPECT_TRUE(o.allowPrivate);
  EXPECT_TRUE(o.mockEcho);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.debugPackets);
  EXPECT_EQ(o.debugStatsInterval, -1s);
  EXPECT_EQ(o.metricsHost, "::1");
  EXPECT_EQ(o.metricsPort, 9100);
  EXPECT_NE(o.tls, nullptr);
  EXPECT_EQ(o.tlsCertFile, files().dir() + "/cert.pem");
  EXPECT_TRUE(o.tlsRequired);
  ASSERT_TRUE(o.proxyFrom);
  ASSERT_EQ(o.proxyFrom->networks().size(), 3u);  // both occurrences, every item of each
  EXPECT_TRUE(o.proxyFrom->contains(*IPAddr::parse("10.1.200.3")));
  EXPECT_TRUE(o.proxyFrom->contains(*IPAddr::parse("2001:db8:5::1")));
  EXPECT_TRUE(o.proxyFrom->contains(*IPAddr::parse("192.0.2.9")));
  EXPECT_FALSE(o.proxyFrom->contains(*IPAddr::parse("192.0.2.10")));
  EXPECT_EQ(o.drainFor, 45s);
}

// The credentials: a tokens file alone is enough (no --token then), beside --token it adds
// to the unnamed one; --log-level info turns the operator's lines on.
TEST(ServerOptions, CredentialsAndTheOperatorsLines) {
  const ServerStart named =
      parseServerOptions(files().expand({"--tokens-file={dir}/tokens", "--log-level=info"}), kVersion);
  ASSERT_TRUE(named.options) << named.err;
  const ServerOptions& o = *named.options;
  EXPECT_EQ(o.token, "");
  EXPECT_EQ(o.tokensFile, files().dir() + "/tokens");
  EXPECT_TRUE(o.infoLog);
  ASSERT_TRUE(o.credentials);
  EXPECT_EQ(o.credentials->namedClients().size(), 2u);
  EXPECT_EQ(o.credentials->match("a-s3cret")->name, "alice");
  EXPECT_EQ(o.credentials->match(kSecret), nullptr);

  const ServerStart both =
      parseServerOptions(files().expand({kToken, "--tokens-file={dir}/tokens", "--log-level=off"}),
                         kVersion);
  ASSERT_TRUE(both.options) << both.err;
  EXPECT_FALSE(both.options->infoLog);
  ASSERT_TRUE(both.options->credentials->match(kSecret));
  EXPECT_FALSE(both.options->credentials->match(kSecret)->named());
  EXPECT_EQ(both.options->credentials->match("b-s3cret")->name, "bob");

  const ServerStart alone = parseServerOptions({kToken}, kVersion);
  ASSERT_TRUE(alone.options);
  EXPECT_FALSE(alone.options->infoLog) << "off unless asked for";
  EXPECT_FALSE(alone.options->credentials->hasFile());
  EXPECT_TRUE(alone.options->credentials->match(kSecret));
}

// --print-pin needs no token: it prints the pin and ends.
TEST(ServerOptions, PrintPinPrintsThePinOfTheCertificate) {
  const ServerStart start =
      parseServerOptions(files().expand({"--print-pin", "--tls-cert={dir}/cert.pem"}), kVersion);
  EXPECT_FALSE(start.options);
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.err, "");
  const Result<tls::Pin> pin = tls::pinOfCertificateFile(files().dir() + "/cert.pem");
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ(start.out, tls::pinText(*pin) + "\n");
}

// The range checks take both of their ends.
TEST(ServerOptions, RangeEndsAreAccepted) {
  for (const auto& [chunk, mtu] : {std::pair{32, 576}, std::pair{65535, 9000}}) {
    const ServerStart start = parseServerOptions(
        {kToken, "--chunk-max=" + std::to_string(chunk), "--mtu=" + std::to_string(mtu)}, kVersion);
    ASSERT_TRUE(start.options) << chunk << " " << mtu << ": " << start.err;
    EXPECT_EQ(start.options->engine.maxChunk, chunk);
    EXPECT_EQ(start.options->mtu, mtu);
  }
}

// The usage text shows each base flag with its help text and default, as operators and
// their scripts have always seen them.
TEST(ServerOptions, UsageShowsEachBaseFlagWithItsHelpAndDefault) {
  const std::string text = usage();
  EXPECT_EQ(text.rfind("Usage of vexlortcp-vpn-server:\n", 0), 0u);
  const struct {
    const char* head;  // "name type"
    const char* help;  // help text with its default
  } flags[] = {
      {"host string", "listen host (default \"0.0.0.0\")"},
      {"port int", "listen TCP port (default 53)"},
      {"token string", "shared token"},
      {"max-connections int", "maximum simultaneous TCP/53 connections (default 20000)"},
      {"chunk-max int", "maximum VPN fragment payload bytes (32-65535) (default 65535)"},
      {"vpn-buffered-packets int", "maximum queued return IP packets per client (default 2048)"},
      {"poll-wait duration", "long-poll wait for a return packet (default 100ms)"},
      {"session-timeout duration", "idle VPN session timeout (default 5m0s)"},
      {"tun string", "Linux TUN interface name (default \"vexlortcp0\")"},
      {"mtu int", "server TUN MTU (default 1280)"},
      {"auto-nat", "configure IPv4/IPv6 forwarding and iptables MASQUERADE (default true)"},
      {"allow-private", "allow VPN clients to access private/link-local destinations"},
      {"mock-echo", "test mode: echo client IP packets back instead of using Linux TUN/NAT"},
      {"debug", "debug sessions and statistics"},
      {"debug-packets", "very verbose per-IP-packet logging"},
      {"debug-stats-interval duration", "debug statistics interval; 0 disables (default 10s)"},
      // The operator's flags, beside the base ones.
      {"tokens-file string",
       "file of named credentials, one \"NAME SECRET\" a line (private to this user; # comments); "
       "re-read on SIGHUP: a line removed ends that client's sessions at their next request"},
      {"log-level string",
       "info: a line per session opened and ended, failed authentication, failed TLS handshake "
       "and limit hit (the last three rate-limited); empty or off: none"},
      {"print-pin",
       "print the SHA-256 pin of --tls-cert's public key (the client's --tls-pin) and exit"},
      {"metrics-listen string",
       "HOST:PORT for an HTTP endpoint: Prometheus metrics at /metrics, the session list at "
       "/sessions, a health check at /healthz; off when empty"},
  };
  for (const auto& f : flags) {
    const std::string block = std::string("\n  -") + f.head + "\n    \t" + f.help + "\n";
    EXPECT_NE(text.find(block), std::string::npos) << block;
  }
  // The session list's command, which is no flag, is named after them.
  EXPECT_NE(text.find("\nvexlortcp-vpn-server sessions [--metrics-listen HOST:PORT] [--json]\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vx::server
