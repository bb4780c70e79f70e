// Concurrency model: see upload_sink.h.
#include "cmd/vexlortcp-vpn-server/upload_sink.h"

#include <mutex>

#include "cmd/vexlortcp-vpn-server/packet.h"
#include "cmd/vexlortcp-vpn-server/spin_mutex.h"
#include "internal/common/output.h"

namespace vx::server {

namespace {

class TunWriter final : public UploadSink {
 public:
  TunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate, debugStats* debug)
      : UploadSink(allowPrivate, debug), tun_(std::move(tun)) {}

 private:
  Error deliver(const Uploader&, std::span<const uint8_t> packet) override {
    if (!tun_) return Error::make("VPN TUN is unavailable");
    std::unique_lock<spinThenWaitMutex> lock(writeMu_);
    Result<size_t> written = tun_->write(packet.data(), packet.size());  // one datagram
    lock.unlock();
    if (!written) return written.error();
    if (*written < packet.size()) return Error::make("short write");
    return Error();
  }

  const std::shared_ptr<TunDevice> tun_;
  spinThenWaitMutex writeMu_;  // held for one TUN write only
};

class EchoSink final : public UploadSink {
 public:
  EchoSink(bool allowPrivate, debugStats* debug) : UploadSink(allowPrivate, debug) {}

 private:
  Error deliver(const Uploader& from, std::span<const uint8_t> packet) override {
    // A full queue or a closed session loses the echo; the upload itself went through.
    (void)from.queue.enqueue(packet);
    return Error();
  }
};

}  // namespace

void UploadSink::countRefusal(std::atomic<uint64_t> debugStats::*counter) const {
  if (debug_ != nullptr) (debug_->*counter).fetch_add(1, std::memory_order_relaxed);
}

Error UploadSink::accept(const Uploader& from, std::span<const uint8_t> packet) {
  auto addrs = packetAddresses(packet);
  if (!addrs) {
    countRefusal(&debugStats::refusedMalformed);
    return addrs.error();
  }
  if (!(addrs->src == from.ipv4) && !(addrs->src == from.ipv6)) {
    countRefusal(&debugStats::refusedSource);
    return Error::make(
        strprintf("source %s does not match session address", addrs->src.toString().c_str()));
  }
  if (!destinationAllowed(addrs->dst, allowPrivate_)) {
    countRefusal(&debugStats::refusedDestination);
    return Error::make(strprintf("destination %s is blocked; use --allow-private to permit it",
                                 addrs->dst.toString().c_str()));
  }
  return deliver(from, packet);
}

std::shared_ptr<UploadSink> newTunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate,
                                         debugStats* debug) {
  return std::make_shared<TunWriter>(std::move(tun), allowPrivate, debug);
}

std::shared_ptr<UploadSink> newEchoSink(bool allowPrivate, debugStats* debug) {
  return std::make_shared<EchoSink>(allowPrivate, debug);
}

}  // namespace vx::server
