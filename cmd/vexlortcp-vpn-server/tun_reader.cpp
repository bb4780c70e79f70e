// Threads and locks: see tun_reader.h.
#include "cmd/vexlortcp-vpn-server/tun_reader.h"

#include <span>
#include <vector>

#include "cmd/vexlortcp-vpn-server/packet.h"

namespace vx::server {

TunReader::TunReader(std::shared_ptr<TunDevice> tun, vpnManager& manager, debugStats* debug)
    : tun_(std::move(tun)), manager_(manager), debug_(debug) {
  thread_ = std::thread([this] { loop(); });
}

TunReader::~TunReader() { stop(); }

void TunReader::stop() {
  if (!thread_.joinable()) return;
  // Marked before the close, so that the reader, woken by it, finds the mark; a device that
  // somebody else had closed before keeps its failure reported.
  if (!tun_->isClosed()) stopClosed_.store(true, std::memory_order_release);
  tun_->close();
  thread_.join();
}

void TunReader::loop() {
  std::vector<uint8_t> buf(65535);  // reused for every read
  for (;;) {
    auto n = tun_->read(buf.data(), buf.size());
    if (!n) {
      if (!stopClosed_.load(std::memory_order_acquire)) {
        errorf(debug_, "TUN read: %s", n.error().message().c_str());
      }
      return;
    }
    if (*n == 0) continue;
    const std::span<const uint8_t> packet(buf.data(), *n);
    auto addrs = packetAddresses(packet);
    if (!addrs) continue;  // malformed: dropped silently
    // enqueue keeps its own copy, so the read buffer is free again when it returns.
    if (std::shared_ptr<vpnSession> s = manager_.byAddress(addrs->dst)) (void)s->enqueue(packet);
  }
}

}  // namespace vx::server
