#include "cmd/vexlortcp-vpn-client/tun_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "cmd/vexlortcp-vpn-client/sync.h"

namespace vx::client {

namespace {

// A read with the offload header: the header and the largest packet the kernel makes.
constexpr size_t kRawReadSize = offload::kVnetHeaderSize + 65536 + 256;

}  // namespace

TunFile::TunFile(const asio::any_io_executor& ex, int fd, std::string name, bool offloadHeader)
    : sd_(ex), fd_(fd), name_(std::move(name)), vnet_(offloadHeader) {
  if (vnet_) raw_.resize(kRawReadSize);
  // Non-blocking so that a read with nothing to read returns at once and the wait happens
  // on the reactor, never on the client's only thread.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    // Not an open descriptor. Its number is never used again: it may later belong to one of
    // our own sockets, which must not be read, written or closed as the TUN descriptor.
    adoptError_ = errnoError(errno);
    fd_ = -1;
    return;
  }
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::error_code ec;
  sd_.assign(fd, ec);
  if (ec) adoptError_ = errorFromCode(ec);
}

TunFile::TunFile(const asio::any_io_executor& ex, std::string name, Error adoptError)
    : sd_(ex), fd_(-1), name_(std::move(name)), adoptError_(std::move(adoptError)) {}

// The duplicate shares the original's file description, so it is non-blocking already.
TunFile::TunFile(WriterTag, const asio::any_io_executor& ex, int fd, std::string name, bool vnet)
    : sd_(ex), fd_(fd), name_(std::move(name)), registerPerWait_(true), vnet_(vnet) {}

TunFile::~TunFile() { close(); }

std::unique_ptr<TunFile> TunFile::writerOn(const asio::any_io_executor& ex) const {
  Error err = adoptError_;
  int dup = -1;
  if (!err) {
    dup = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
    if (dup < 0) err = errnoError(fd_ >= 0 ? errno : EBADF);
  }
  if (err) return std::unique_ptr<TunFile>(new TunFile(ex, name_, std::move(err)));
  return std::unique_ptr<TunFile>(new TunFile(WriterTag{}, ex, dup, name_, vnet_));
}

asio::awaitable<std::error_code> TunFile::waitReady(asio::posix::descriptor_base::wait_type w) {
  std::error_code ec;
  if (!sd_.is_open()) sd_.assign(fd_, ec);
  if (ec) co_return ec;
  std::tie(ec) = co_await sd_.async_wait(w, kAsTuple);
  // close() during the wait has closed sd_ and the descriptor with it.
  if (registerPerWait_ && !closed_ && sd_.is_open()) (void)sd_.release();
  co_return ec;
}

Error TunFile::opError(const char* op, const Error& cause) const {
  return Error::wrap(std::string(op) + " " + name_ + ": ", cause);
}

Result<std::optional<size_t>> TunFile::readOnce(std::span<uint8_t> buf) {
  for (;;) {
    if (cutNext_ < cutAt_.size()) {
      const auto [at, n] = cutAt_[cutNext_++];
      const size_t k = std::min(n, buf.size());
      std::memcpy(buf.data(), cut_.data() + at, k);
      return std::optional<size_t>(k);
    }
    if (closed_) return closedDescriptorError("read", name_);
    if (adoptError_) return opError("read", adoptError_);
    uint8_t* into = vnet_ ? raw_.data() : buf.data();
    const ssize_t n = ::read(fd_, into, vnet_ ? raw_.size() : buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<size_t>();
      return opError("read", errnoError(err));
    }
    if (!vnet_) return std::optional<size_t>(static_cast<size_t>(n));
    // With the offload header: a malformed read is dropped, as an empty one.
    const auto size = static_cast<size_t>(n);
    if (size <= offload::kVnetHeaderSize) return std::optional<size_t>(0);
    Result<offload::OffloadHeader> h = offload::DecodeVnetHeader(
        std::span<const uint8_t, offload::kVnetHeaderSize>(raw_.data(), offload::kVnetHeaderSize));
    const std::span<const uint8_t> packet(raw_.data() + offload::kVnetHeaderSize,
                                          size - offload::kVnetHeaderSize);
    if (h && h->plain() && packet.size() <= buf.size()) {
      std::memcpy(buf.data(), packet.data(), packet.size());
      return std::optional<size_t>(packet.size());
    }
    Result<offload::OffloadHeader> checked =
        h ? offload::CheckOffload(*h, packet, /*exact=*/false) : h;
    if (!checked || checked->plain()) return std::optional<size_t>(0);
    cut_.clear();
    cutAt_.clear();
    cutNext_ = 0;
    thread_local std::vector<uint8_t> scratch;
    offload::Segment(*checked, packet, scratch, [&](std::span<const uint8_t> p) {
      cutAt_.emplace_back(cut_.size(), p.size());
      cut_.insert(cut_.end(), p.begin(), p.end());
    });
    if (cutAt_.empty()) return std::optional<size_t>(0);
  }
}

asio::awaitable<Result<size_t>> TunFile::read(std::span<uint8_t> buf) {
  for (;;) {
    Result<std::optional<size_t>> n = readOnce(buf);
    if (!n) co_return n.error();
    if (*n) co_return **n;
    const std::error_code ec = co_await waitReady(asio::posix::descriptor_base::wait_read);
    if (closed_) co_return closedDescriptorError("read", name_);
    if (ec) co_return opError("read", errorFromCode(ec));
  }
}

Result<std::optional<size_t>> TunFile::readReady(std::span<uint8_t> buf) { return readOnce(buf); }

Result<std::optional<TunFile::OffloadRead>> TunFile::readOffloadReady(std::span<uint8_t> buf) {
  using Got = std::optional<OffloadRead>;
  if (!vnet_ || cutNext_ < cutAt_.size()) {
    Result<std::optional<size_t>> n = readOnce(buf);
    if (!n) return n.error();
    if (!*n) return Got();
    return Got(OffloadRead{{}, **n});
  }
  for (;;) {
    if (closed_) return closedDescriptorError("read", name_);
    if (adoptError_) return opError("read", adoptError_);
    uint8_t head[offload::kVnetHeaderSize];
    iovec iov[2] = {{head, sizeof head}, {buf.data(), buf.size()}};
    const ssize_t n = ::readv(fd_, iov, 2);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return Got();
      return opError("read", errnoError(err));
    }
    const auto size = static_cast<size_t>(n);
    if (size <= sizeof head) return Got(OffloadRead{});
    Result<offload::OffloadHeader> h = offload::DecodeVnetHeader(head);
    const std::span<const uint8_t> packet(buf.data(), size - sizeof head);
    if (!h) return Got(OffloadRead{});
    if (h->plain()) return Got(OffloadRead{{}, packet.size()});
    Result<offload::OffloadHeader> checked = offload::CheckOffload(*h, packet, /*exact=*/false);
    if (!checked) return Got(OffloadRead{});
    return Got(OffloadRead{*checked, packet.size()});
  }
}

asio::awaitable<Result<TunFile::OffloadRead>> TunFile::readOffload(std::span<uint8_t> buf) {
  for (;;) {
    Result<std::optional<OffloadRead>> n = readOffloadReady(buf);
    if (!n) co_return n.error();
    if (*n) co_return **n;
    const std::error_code ec = co_await waitReady(asio::posix::descriptor_base::wait_read);
    if (closed_) co_return closedDescriptorError("read", name_);
    if (ec) co_return opError("read", errorFromCode(ec));
  }
}

Result<std::optional<size_t>> TunFile::writeOnce(std::span<const uint8_t> head,
                                                 std::span<const uint8_t> packet) {
  for (;;) {
    if (closed_) return closedDescriptorError("write", name_);
    if (adoptError_) return opError("write", adoptError_);
    ssize_t n;
    if (head.empty()) {
      n = ::write(fd_, packet.data(), packet.size());
    } else {
      iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
      n = ::writev(fd_, iov, 2);
    }
    if (n >= 0) {
      const auto took = static_cast<size_t>(n);
      return std::optional<size_t>(took > head.size() ? took - head.size() : 0);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<size_t>();
    return opError("write", errnoError(err));
  }
}

asio::awaitable<Result<size_t>> TunFile::writeWithHead(std::span<const uint8_t> head,
                                                       std::span<const uint8_t> packet) {
  for (;;) {
    Result<std::optional<size_t>> n = writeOnce(head, packet);
    if (!n) co_return n.error();
    if (*n) co_return **n;
    const std::error_code ec = co_await waitReady(asio::posix::descriptor_base::wait_write);
    if (closed_) co_return closedDescriptorError("write", name_);
    if (ec) co_return opError("write", errorFromCode(ec));
  }
}

asio::awaitable<Result<size_t>> TunFile::write(std::span<const uint8_t> packet) {
  if (!vnet_) co_return co_await writeWithHead({}, packet);
  static const uint8_t kPlain[offload::kVnetHeaderSize] = {};
  co_return co_await writeWithHead(kPlain, packet);
}

asio::awaitable<Result<size_t>> TunFile::writeOffload(const offload::OffloadHeader& h,
                                                      std::span<const uint8_t> packet) {
  if (vnet_) {
    uint8_t head[offload::kVnetHeaderSize];
    offload::EncodeVnetHeader(h, head);
    co_return co_await writeWithHead(head, packet);
  }
  if (h.plain()) co_return co_await writeWithHead({}, packet);
  // No header to carry it: the packets it stands for, one write each.
  std::vector<uint8_t> cut, scratch;
  std::vector<std::pair<size_t, size_t>> at;
  offload::Segment(h, packet, scratch, [&](std::span<const uint8_t> p) {
    at.emplace_back(cut.size(), p.size());
    cut.insert(cut.end(), p.begin(), p.end());
  });
  size_t took = 0;
  for (const auto& [off, n] : at) {
    Result<size_t> w = co_await writeWithHead({}, std::span<const uint8_t>(cut.data() + off, n));
    if (!w) co_return w.error();
    if (*w < n) co_return took;  // short
    took += n;
  }
  // The whole packet counts as taken once every packet it stands for was.
  co_return took > 0 ? packet.size() : 0;
}

void TunFile::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  if (sd_.is_open()) {
    sd_.close(ignored);  // wakes waiting operations, which then see closed_
  } else if (fd_ >= 0) {
    (void)::close(fd_);
  }
  fd_ = -1;
}

}  // namespace vx::client
