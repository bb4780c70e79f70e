// Threads and locks: see tun_reader.h.
#include "cmd/vexlortcp-vpn-server/tun_reader.h"

#include <span>
#include <vector>

#include "cmd/vexlortcp-vpn-server/packet.h"
#include "internal/offload/gso.h"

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
  const bool vnet = tun_->features().vnetHeader;
  const size_t head = vnet ? offload::kVnetHeaderSize : 0;
  // With offload a read may hand over a packet of 64 KiB that stands for many: the
  // largest the kernel makes, and its header.
  std::vector<uint8_t> buf(head + (vnet ? 65536 + 256 : 65535));  // reused for every read
  for (;;) {
    auto n = tun_->read(buf.data(), buf.size());
    if (!n) {
      if (!stopClosed_.load(std::memory_order_acquire)) {
        errorf(debug_, "TUN read: %s", n.error().message().c_str());
      }
      return;
    }
    if (*n <= head) continue;
    offload::OffloadHeader h;
    if (vnet) {
      Result<offload::OffloadHeader> got = offload::DecodeVnetHeader(
          std::span<const uint8_t, offload::kVnetHeaderSize>(buf.data(), offload::kVnetHeaderSize));
      if (!got) continue;  // dropped silently, like a malformed packet
      h = *got;
    }
    const std::span<const uint8_t> packet(buf.data() + head, *n - head);
    auto addrs = packetAddresses(packet);
    if (!addrs) continue;  // malformed: dropped silently
    if (!h.plain()) {
      // The kernel's own: its header length may count more than the headers.
      Result<offload::OffloadHeader> checked = offload::CheckOffload(h, packet, /*exact=*/false);
      if (!checked) continue;
      h = *checked;
    }
    // enqueue keeps its own copy, so the read buffer is free again when it returns.
    if (std::shared_ptr<vpnSession> s = manager_.byAddress(addrs->dst)) {
      if (h.plain()) {
        (void)s->enqueue(packet);
      } else {
        (void)s->enqueueOffload(h, packet);
      }
    }
  }
}

}  // namespace vx::server
