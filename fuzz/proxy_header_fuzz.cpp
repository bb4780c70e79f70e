// The PROXY header scanner as a connection's first bytes feed it, and the networks of
// --proxy-from. Input: the bytes a balancer (or anyone) sends first.
//
// Properties: the scan of a prefix agrees with the scan of the whole, so a reader that
// takes every byte of a "need more" scan never takes a byte past the header: below a
// complete header's length every prefix needs more, from it on every prefix gives the same
// header; a refusal (not a header, or invalid) stays a refusal as bytes are added. A
// complete header keeps to its form's bounds, names an unmapped client, and written again
// in either form from its fields scans back to the same client. The signature test agrees
// with the scan. A network that parses prints in a form that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/proxy_header.h"
#include "fuzz/fuzz_check.h"

using namespace vx;
using namespace vx::server;
using vx::fuzz::hex;
using State = ProxyScan::State;

namespace {

bool sameHeader(const ProxyHeader& a, const ProxyHeader& b) {
  return a.version == b.version && a.local == b.local && a.source == b.source &&
         a.sourcePort == b.sourcePort && a.destination == b.destination &&
         a.destinationPort == b.destinationPort && a.length == b.length;
}

// The client and destination of `h` written as a header of the given form.
std::vector<uint8_t> rewrite(const ProxyHeader& h, int version) {
  if (version == 1) {
    const std::string line = std::string("PROXY ") + (h.source.is4() ? "TCP4 " : "TCP6 ") +
                             h.source.toString() + " " + h.destination.toString() + " " +
                             std::to_string(h.sourcePort) + " " +
                             std::to_string(h.destinationPort) + "\r\n";
    return std::vector<uint8_t>(line.begin(), line.end());
  }
  std::vector<uint8_t> b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,
                            0x21, static_cast<uint8_t>(h.source.is4() ? 0x11 : 0x21), 0,
                            static_cast<uint8_t>(h.source.is4() ? 12 : 36)};
  b.insert(b.end(), h.source.bytes(), h.source.bytes() + h.source.size());
  b.insert(b.end(), h.destination.bytes(), h.destination.bytes() + h.destination.size());
  for (uint16_t p : {h.sourcePort, h.destinationPort}) {
    b.push_back(static_cast<uint8_t>(p >> 8));
    b.push_back(static_cast<uint8_t>(p));
  }
  return b;
}

void checkComplete(const ProxyHeader& h, std::span<const uint8_t> in) {
  FUZZ_CHECK(h.length >= 15 && h.length <= in.size());
  if (h.version == 1) {
    FUZZ_CHECK(h.length <= kProxyV1MaxBytes);
    FUZZ_CHECK(in[h.length - 2] == '\r' && in[h.length - 1] == '\n');
  } else {
    FUZZ_CHECK(h.version == 2);
    FUZZ_CHECK(h.length == kProxyV2FixedBytes + ((size_t{in[14]} << 8) | in[15]));
    FUZZ_CHECK(h.length <= kProxyV2FixedBytes + kProxyV2MaxBody);
  }
  if (h.local) return;
  FUZZ_CHECK(h.source.valid() && h.destination.valid());
  FUZZ_CHECK(!h.source.is4In6() && !h.destination.is4In6());
  FUZZ_CHECK(h.source.zone().empty());
  // A mapped destination beside a plain IPv6 client cannot be written as one text header.
  if (h.source.is4() != h.destination.is4()) return;
  for (int version : {1, 2}) {
    const std::vector<uint8_t> again = rewrite(h, version);
    const ProxyScan s = scanProxyHeader(again);
    FUZZ_CHECK_MSG(s.state == State::kComplete, hex(again) + " " + s.error);
    FUZZ_CHECK(s.header.source == h.source && s.header.sourcePort == h.sourcePort);
    FUZZ_CHECK(s.header.destination == h.destination &&
               s.header.destinationPort == h.destinationPort);
    FUZZ_CHECK(s.header.length == again.size());
  }
}

// The prefix of `n` bytes against the scan of the whole.
void checkPrefix(std::span<const uint8_t> in, size_t n, const ProxyScan& whole,
                 size_t settledAt) {
  const ProxyScan p = scanProxyHeader(in.first(n));
  switch (whole.state) {
    case State::kComplete:
      if (n < whole.header.length) {
        FUZZ_CHECK_MSG(p.state == State::kNeedMore, hex(in.first(n)));
      } else {
        FUZZ_CHECK_MSG(p.state == State::kComplete && sameHeader(p.header, whole.header),
                       hex(in.first(n)));
      }
      break;
    case State::kNeedMore:
      FUZZ_CHECK_MSG(p.state == State::kNeedMore, hex(in.first(n)));
      break;
    case State::kNotProxy:
    case State::kInvalid:
      // Once refused, always refused; before that, only a beginning.
      if (n >= settledAt) {
        FUZZ_CHECK_MSG(p.state == whole.state, hex(in.first(n)));
      } else {
        FUZZ_CHECK_MSG(p.state == State::kNeedMore, hex(in.first(n)));
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const ProxyScan whole = scanProxyHeader(in);
  if (whole.state == State::kComplete) checkComplete(whole.header, in);
  if (whole.state == State::kInvalid) FUZZ_CHECK(whole.error.rfind("PROXY header: ", 0) == 0);

  const ProxySignature sig = proxySignature(in);
  if (size > 0) FUZZ_CHECK((sig == ProxySignature::kNo) == (whole.state == State::kNotProxy));
  if (sig == ProxySignature::kUnknown) FUZZ_CHECK(whole.state == State::kNeedMore);

  // Where a refusal is settled: the shortest prefix that gives it (found by bisection, as
  // refusals are monotonic if the scanner is right; the prefix checks below catch it if not).
  size_t settledAt = size;
  if (whole.state == State::kNotProxy || whole.state == State::kInvalid) {
    size_t lo = 0, hi = size;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (scanProxyHeader(in.first(mid)).state == whole.state) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    settledAt = lo;
  }
  // Every prefix of the part that matters (a text header, the binary fixed part and
  // around the end of the header), and a spread of the others.
  const size_t near = whole.state == State::kComplete ? whole.header.length : settledAt;
  for (size_t n = 0; n <= size; ++n) {
    const bool dense = n <= 120 || (n + 4 >= near && n <= near + 4);
    if (dense || n % 97 == 0) checkPrefix(in, n, whole, settledAt);
  }

  // The same bytes as the text of a --proxy-from item.
  const std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  if (std::optional<ProxySources::Network> n = parseNetwork(text)) {
    const std::string printed = n->prefix.toString() + "/" + std::to_string(n->bits);
    std::optional<ProxySources::Network> back = parseNetwork(printed);
    FUZZ_CHECK_MSG(back && back->prefix == n->prefix && back->bits == n->bits, printed);
    FUZZ_CHECK(!n->prefix.is4In6() && n->bits >= 0 && n->bits <= (n->prefix.is4() ? 32 : 128));
  }
  return 0;
}
