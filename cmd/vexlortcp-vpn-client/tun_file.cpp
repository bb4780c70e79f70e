#include "cmd/vexlortcp-vpn-client/tun_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "cmd/vexlortcp-vpn-client/sync.h"

namespace vx::client {

TunFile::TunFile(const asio::any_io_executor& ex, int fd, std::string name)
    : sd_(ex), fd_(fd), name_(std::move(name)) {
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
TunFile::TunFile(WriterTag, const asio::any_io_executor& ex, int fd, std::string name)
    : sd_(ex), fd_(fd), name_(std::move(name)), registerPerWait_(true) {}

TunFile::~TunFile() { close(); }

std::unique_ptr<TunFile> TunFile::writerOn(const asio::any_io_executor& ex) const {
  Error err = adoptError_;
  int dup = -1;
  if (!err) {
    dup = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
    if (dup < 0) err = errnoError(fd_ >= 0 ? errno : EBADF);
  }
  if (err) return std::unique_ptr<TunFile>(new TunFile(ex, name_, std::move(err)));
  return std::unique_ptr<TunFile>(new TunFile(WriterTag{}, ex, dup, name_));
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

asio::awaitable<Result<size_t>> TunFile::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) co_return closedDescriptorError("read", name_);
    if (adoptError_) co_return opError("read", adoptError_);
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) co_return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return opError("read", errnoError(err));
    const std::error_code ec = co_await waitReady(asio::posix::descriptor_base::wait_read);
    if (closed_) co_return closedDescriptorError("read", name_);
    if (ec) co_return opError("read", errorFromCode(ec));
  }
}

Result<std::optional<size_t>> TunFile::readReady(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return closedDescriptorError("read", name_);
    if (adoptError_) return opError("read", adoptError_);
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<size_t>();
    return opError("read", errnoError(err));
  }
}

asio::awaitable<Result<size_t>> TunFile::write(std::span<const uint8_t> packet) {
  for (;;) {
    if (closed_) co_return closedDescriptorError("write", name_);
    if (adoptError_) co_return opError("write", adoptError_);
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) co_return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return opError("write", errnoError(err));
    const std::error_code ec = co_await waitReady(asio::posix::descriptor_base::wait_write);
    if (closed_) co_return closedDescriptorError("write", name_);
    if (ec) co_return opError("write", errorFromCode(ec));
  }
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
