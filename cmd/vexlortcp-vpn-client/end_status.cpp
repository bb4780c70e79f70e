#include "cmd/vexlortcp-vpn-client/end_status.h"

#include <cstdlib>

#include "internal/tls/tls.h"

namespace vx::client {

namespace {

constexpr std::string_view kServerRequiresTLS = "the server requires TLS: add --tls";

struct Advice {
  std::string_view text;  // the end's error text, word for word
  std::string_view change;
};

// The OPEN builder's and the server's refusals of the settings: a new client meets them
// again.
constexpr Advice kRefusedForItsSettings[] = {
    {"invalid VPN MTU", "give --vpn-mtu a value from 576 to 65535"},  // the builder
    {"token too long", "use a token of at most 4096 bytes"},           // the builder
    {"authentication failed", "give the server's token (--token or --token-file)"},
    {"client IPv4 outside VexlorTCP subnet", "give --vpn-ipv4 an address in 10.123.0.0/16"},
    {"client IPv6 outside VexlorTCP subnet",
     "give --vpn-ipv6 an address in fd7a:5665:786c:6f72::/64"},
    {"invalid client MTU", "give --vpn-mtu a value the server takes (576 to 9000)"},
    {kServerRequiresTLS, "add --tls, with --tls-pin or --tls-ca to check the server"},
};

// The server's refusals of an OPEN that may pass later, or after a change.
constexpr Advice kRefusedForNow[] = {
    {"client VPN address already in use",
     "another client holds these addresses: give this one its own --vpn-ipv4 and --vpn-ipv6"},
    {"too many sessions from this address",
     "end other sessions from this host, or raise the server's --max-sessions-per-address"},
};

std::string_view changeFor(std::string_view text, const auto& table) {
  for (const Advice& a : table) {
    if (a.text == text) return a.change;
  }
  return {};
}

}  // namespace

Error serverRequiresTLSError() { return Error::make(std::string(kServerRequiresTLS)); }

bool restartWouldRepeat(const Error& end) {
  return end.is(ErrKind::NotAccepted) || !changeFor(end.message(), kRefusedForItsSettings).empty();
}

EndKind classifyEnd(const Error& end, OpenOutcome open) {
  if (!end || end.is(ErrKind::ClosedDescriptor) || end.is(ErrKind::ClosedConnection)) {
    return EndKind::Quiet;
  }
  if (restartWouldRepeat(end)) return EndKind::Unfixable;
  if (open == OpenOutcome::NoAnswer) return EndKind::NotReached;
  if (open == OpenOutcome::Refused) return EndKind::OpenRefused;
  return EndKind::Failed;
}

bool unfixableStatusAsked() {
  const char* v = std::getenv(kUnfixableExitEnv);
  return v != nullptr && std::string_view(v) == "1";
}

int exitStatusFor(EndKind kind, bool asked) {
  if (kind == EndKind::Quiet) return 0;
  if (!asked) return 1;
  switch (kind) {
    case EndKind::Unfixable:
      return kUnfixableExitStatus;
    case EndKind::NotReached:
      return kNotReachedExitStatus;
    case EndKind::OpenRefused:
      return kOpenRefusedExitStatus;
    default:
      return 1;
  }
}

std::string whatToChange(const Error& end, EndKind kind) {
  switch (tls::rejectionOf(end)) {
    case tls::Rejection::WrongKey:
      return "if the server's key was changed on purpose, give --tls-pin its new sha256 (the "
             "first one named); if not, this is not your server: check --server-host";
    case tls::Rejection::Untrusted:
      return "give --tls-ca the CA that signed the server's certificate, or pin its key with "
             "--tls-pin";
    case tls::Rejection::WrongName:
      return "give --tls-server-name a name that the server's certificate carries";
    case tls::Rejection::Other:
      return "the server needs a valid certificate (or this host's clock is wrong), or pin its "
             "key with --tls-pin";
    case tls::Rejection::None:
      break;
  }
  if (kind == EndKind::Unfixable) return std::string(changeFor(end.message(), kRefusedForItsSettings));
  if (kind == EndKind::OpenRefused) return std::string(changeFor(end.message(), kRefusedForNow));
  return {};
}

}  // namespace vx::client
