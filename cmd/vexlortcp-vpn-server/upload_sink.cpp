// Concurrency model: see upload_sink.h.
#include "cmd/vexlortcp-vpn-server/upload_sink.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "cmd/vexlortcp-vpn-server/packet.h"
#include "cmd/vexlortcp-vpn-server/spin_mutex.h"
#include "internal/common/output.h"
#include "internal/offload/coalesce.h"

namespace vx::server {

namespace {

using offload::GsoType;
using offload::OffloadHeader;

// The queue a thread writes to: the threads that write take the queues in turn, once each.
size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

class TunWriter final : public UploadSink {
 public:
  TunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate, debugStats* debug)
      : UploadSink(allowPrivate, debug), tun_(std::move(tun)) {
    if (!tun_) return;
    features_ = tun_->features();
    queues_.push_back(std::make_unique<Queue>(tun_));
    for (const auto& q : tun_->otherQueues()) queues_.push_back(std::make_unique<Queue>(q));
  }

  std::unique_ptr<UploadBatch> beginBatch() override {
    // Joining pays only where the kernel takes the joined packet whole.
    if (!tun_ || !features_.tcpSegmentation) return nullptr;
    return std::make_unique<Batch>(*this);
  }

 private:
  struct Queue {
    explicit Queue(std::shared_ptr<TunDevice> d) : dev(std::move(d)) {}
    std::shared_ptr<TunDevice> dev;
    spinThenWaitMutex mu;  // held for one write only
  };

  class Batch final : public UploadBatch {
   public:
    explicit Batch(TunWriter& w)
        : w_(w), joiner_([this](const OffloadHeader& h, std::span<const uint8_t> p) {
            if (Error e = w_.writeOne(h, p)) note(h, p, std::move(e));
          }) {}
    ~Batch() override { (void)finish(); }
    void add(std::span<const uint8_t> p) { joiner_.add(p); }
    void flush() { joiner_.flush(); }
    Outcome finish() override {
      joiner_.flush();
      return std::move(out_);
    }

   private:
    void note(const OffloadHeader& h, std::span<const uint8_t> p, Error e) {
      const offload::WireCount c = offload::CountSegments(h, p.size());
      out_.refused += static_cast<int64_t>(c.packets);  // each segment came as a packet
      out_.segments += c.packets;
      out_.bytes += c.bytes;
      if (!out_.first) out_.first = std::move(e);
    }
    TunWriter& w_;
    offload::Coalescer joiner_;
    Outcome out_;
  };

  Error deliver(const Uploader&, const OffloadHeader& h, std::span<const uint8_t> packet,
                UploadBatch* batch) override {
    if (!tun_) return Error::make("VPN TUN is unavailable");
    auto* joined = static_cast<Batch*>(batch);  // only ours are ever handed back
    const bool tcp = h.gso == GsoType::TcpV4 || h.gso == GsoType::TcpV6;
    const bool takes = h.plain() || (features_.vnetHeader &&
                                     ((h.gso == GsoType::None && features_.checksum) ||
                                      (tcp && features_.tcpSegmentation) ||
                                      (h.gso == GsoType::UdpL4 && features_.udpSegmentation)));
    if (joined != nullptr && h.plain()) {
      joined->add(packet);
      return Error();
    }
    if (joined != nullptr) joined->flush();  // what it holds came first
    if (takes) return writeOne(h, packet);
    // The device cannot take it as it is: the packets it stands for, cut here.
    Error first;
    thread_local std::vector<uint8_t> scratch;
    offload::Segment(h, packet, scratch, [&](std::span<const uint8_t> p) {
      if (Error e = writeOne(OffloadHeader{}, p); e && !first) first = std::move(e);
    });
    return first;
  }

  // One packet in one write, behind its offload header where the device has one.
  Error writeOne(const OffloadHeader& h, std::span<const uint8_t> packet) {
    Queue& q = *queues_[threadSlot() % queues_.size()];
    uint8_t head[offload::kVnetHeaderSize];
    std::span<const uint8_t> headSpan;
    if (features_.vnetHeader) {
      offload::EncodeVnetHeader(h, head);
      headSpan = head;
    }
    std::unique_lock<spinThenWaitMutex> lock(q.mu);
    Result<size_t> written = q.dev->write2(headSpan, packet);  // one datagram
    lock.unlock();
    if (!written) return written.error();
    if (*written < headSpan.size() + packet.size()) return Error::make("short write");
    return Error();
  }

  const std::shared_ptr<TunDevice> tun_;
  TunFeatures features_;
  std::vector<std::unique_ptr<Queue>> queues_;
};

class EchoSink final : public UploadSink {
 public:
  EchoSink(bool allowPrivate, debugStats* debug) : UploadSink(allowPrivate, debug) {}

 private:
  Error deliver(const Uploader& from, const OffloadHeader& h, std::span<const uint8_t> packet,
                UploadBatch*) override {
    // A full queue or a closed session loses the echo; the upload itself went through.
    if (h.plain()) {
      (void)from.queue.enqueue(packet);
    } else {
      (void)from.queue.enqueueOffload(h, packet);
    }
    return Error();
  }
};

}  // namespace

void UploadSink::countRefusal(std::atomic<uint64_t> debugStats::*counter) const {
  if (debug_ != nullptr) (debug_->*counter).fetch_add(1, std::memory_order_relaxed);
}

Error UploadSink::refuseMalformed(Error why) const {
  countRefusal(&debugStats::refusedMalformed);
  return why;
}

Error UploadSink::accept(const Uploader& from, std::span<const uint8_t> packet) {
  return accept(from, OffloadHeader{}, packet, nullptr);
}

Error UploadSink::accept(const Uploader& from, const OffloadHeader& h,
                         std::span<const uint8_t> packet, UploadBatch* batch) {
  auto addrs = packetAddresses(packet);
  if (!addrs) {
    countRefusal(&debugStats::refusedMalformed);
    return addrs.error();
  }
  if (!h.plain()) {
    // The kernel would write the checksum where the header says, after the checks below:
    // only the packet's own transport checksum field will do.
    Result<OffloadHeader> checked = offload::CheckOffload(h, packet, /*exact=*/true);
    if (!checked) {
      countRefusal(&debugStats::refusedMalformed);
      return checked.error();
    }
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
  return deliver(from, h, packet, batch);
}

std::shared_ptr<UploadSink> newTunWriter(std::shared_ptr<TunDevice> tun, bool allowPrivate,
                                         debugStats* debug) {
  return std::make_shared<TunWriter>(std::move(tun), allowPrivate, debug);
}

std::shared_ptr<UploadSink> newEchoSink(bool allowPrivate, debugStats* debug) {
  return std::make_shared<EchoSink>(allowPrivate, debug);
}

}  // namespace vx::server
