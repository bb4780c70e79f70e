// The TUN descriptor as the client uses it: one read is one packet, one write is one packet.
// The descriptor is adopted as it is (a real TUN device, or in tests one end of a
// SOCK_SEQPACKET socketpair, which keeps message boundaries the same way).
//
// Reads and writes go straight to read(2)/write(2) on the non-blocking descriptor and wait
// for readiness through Asio only when the descriptor has nothing to give, so a read never
// merges or splits packets and a write is a single write(2) call.
//
// A TunFile belongs to the thread of its executor. The download pump, which runs on a thread
// of its own, writes through a second TunFile over a duplicate of the descriptor
// (writerOn), so neither thread ever uses, or closes, a descriptor number the other holds.
// That writer registers its duplicate with its reactor only while a write waits: a
// duplicate in an epoll set reports every packet that arrives for the reader, so a
// registered writer would wake the download thread for each packet the upload side reads.
//
// After close() every read and write fails with the closed-descriptor error ("read tun:
// file already closed"), including operations that were waiting when it was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio.hpp>

#include "internal/common/error.h"

namespace vx::client {

inline constexpr const char* kTunName = "tun";                 // taken by number
inline constexpr const char* kAndroidTunName = "android-tun";  // received at hand-off

class TunFile {
 public:
  // Takes ownership of fd. Not checked: a descriptor that is not open fails on first use.
  TunFile(const asio::any_io_executor& ex, int fd, std::string name);
  ~TunFile();
  TunFile(const TunFile&) = delete;
  TunFile& operator=(const TunFile&) = delete;

  // One packet into buf; 0 when the descriptor delivered an empty read.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf);
  // One packet into buf if the descriptor has one ready now, without waiting: nullopt when
  // it has none. How the bulk upload pump fills a batch with what is already there.
  Result<std::optional<size_t>> readReady(std::span<uint8_t> buf);
  // One packet in one write(2); returns how many bytes that write took.
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> packet);
  // A TunFile over a duplicate of this descriptor, for use on ex's thread. When this one is
  // not usable, or the duplicate cannot be made, every operation of the new one fails with
  // that error.
  std::unique_ptr<TunFile> writerOn(const asio::any_io_executor& ex) const;
  // Closes the descriptor; waiting operations end with the closed-descriptor error.
  // Safe to call more than once.
  void close();

  bool closed() const { return closed_; }
  const std::string& name() const { return name_; }

 private:
  TunFile(const asio::any_io_executor& ex, std::string name, Error adoptError);
  struct WriterTag {};
  TunFile(WriterTag, const asio::any_io_executor& ex, int fd, std::string name);
  Error opError(const char* op, const Error& cause) const;
  // Waits until the descriptor is ready for w; a writer is registered for that wait only.
  asio::awaitable<std::error_code> waitReady(asio::posix::descriptor_base::wait_type w);

  asio::posix::stream_descriptor sd_;
  int fd_;
  std::string name_;
  bool closed_ = false;
  bool registerPerWait_ = false;  // the writerOn duplicate
  Error adoptError_;  // the descriptor could not be registered with the reactor
};

}  // namespace vx::client
