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
//
// A descriptor with the kernel's offload header (a Linux TUN interface opened with
// IFF_VNET_HDR and segmentation offload, which the launcher says with --tun-offload) puts
// the 10-byte header before every packet and may hand over a TCP or UDP packet of up to
// 64 KiB that stands for many. read() and readReady() still give one plain packet each:
// such a packet is cut into the packets it stands for and handed out one by one (a
// malformed one is dropped, as an empty read). write() puts a plain header in front;
// writeOffload() writes a packet with its own header, or, on a descriptor without one, the
// packets it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "internal/common/error.h"
#include "internal/offload/gso.h"

namespace vx::client {

inline constexpr const char* kTunName = "tun";                 // taken by number
inline constexpr const char* kAndroidTunName = "android-tun";  // received at hand-off

class TunFile {
 public:
  // Takes ownership of fd. Not checked: a descriptor that is not open fails on first use.
  // `offloadHeader`: the descriptor has the kernel's offload header (see above).
  TunFile(const asio::any_io_executor& ex, int fd, std::string name, bool offloadHeader = false);
  ~TunFile();
  TunFile(const TunFile&) = delete;
  TunFile& operator=(const TunFile&) = delete;

  // One packet into buf; 0 when the descriptor delivered an empty read.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf);
  // One packet into buf if the descriptor has one ready now, without waiting: nullopt when
  // it has none. How the bulk upload pump fills a batch with what is already there.
  Result<std::optional<size_t>> readReady(std::span<uint8_t> buf);
  // For a peer that takes super-packets: one packet as the descriptor has it, a super-packet
  // whole with its checked header (buf of kMaxOffloadRead bytes), nullopt when none is
  // ready; a malformed one is dropped, as an empty read (size 0). On a descriptor without
  // the header, readReady with a plain header.
  struct OffloadRead {
    offload::OffloadHeader header;
    size_t size = 0;
  };
  static constexpr size_t kMaxOffloadRead = 65536 + 256;
  Result<std::optional<OffloadRead>> readOffloadReady(std::span<uint8_t> buf);
  asio::awaitable<Result<OffloadRead>> readOffload(std::span<uint8_t> buf);
  // One packet in one write(2); returns how many bytes of the packet that write took.
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> packet);
  // A packet with its checked offload header: one write with the header where the
  // descriptor has one, else one write per packet it stands for. The packet bytes taken.
  asio::awaitable<Result<size_t>> writeOffload(const offload::OffloadHeader& h,
                                               std::span<const uint8_t> packet);
  // A TunFile over a duplicate of this descriptor, for use on ex's thread. When this one is
  // not usable, or the duplicate cannot be made, every operation of the new one fails with
  // that error.
  std::unique_ptr<TunFile> writerOn(const asio::any_io_executor& ex) const;
  // Closes the descriptor; waiting operations end with the closed-descriptor error.
  // Safe to call more than once.
  void close();

  bool closed() const { return closed_; }
  bool offloadHeader() const { return vnet_; }
  const std::string& name() const { return name_; }

 private:
  TunFile(const asio::any_io_executor& ex, std::string name, Error adoptError);
  struct WriterTag {};
  TunFile(WriterTag, const asio::any_io_executor& ex, int fd, std::string name, bool vnet);
  Error opError(const char* op, const Error& cause) const;
  // Waits until the descriptor is ready for w; a writer is registered for that wait only.
  asio::awaitable<std::error_code> waitReady(asio::posix::descriptor_base::wait_type w);
  // One read(2) of what the descriptor has: the packet's size in buf, nullopt when nothing
  // is ready, or the error. With the offload header: the next plain packet, from what an
  // earlier read left or from a new read.
  Result<std::optional<size_t>> readOnce(std::span<uint8_t> buf);
  // One write(2) of head and packet; nullopt when the descriptor is full.
  Result<std::optional<size_t>> writeOnce(std::span<const uint8_t> head,
                                          std::span<const uint8_t> packet);
  asio::awaitable<Result<size_t>> writeWithHead(std::span<const uint8_t> head,
                                                std::span<const uint8_t> packet);

  asio::posix::stream_descriptor sd_;
  int fd_;
  std::string name_;
  bool closed_ = false;
  bool registerPerWait_ = false;  // the writerOn duplicate
  bool vnet_ = false;
  std::vector<uint8_t> raw_;  // a read with its offload header
  // The plain packets of the last packet read that stood for many, not yet handed out.
  std::vector<uint8_t> cut_;
  std::vector<std::pair<size_t, size_t>> cutAt_;  // offset, size
  size_t cutNext_ = 0;
  Error adoptError_;  // the descriptor could not be registered with the reactor
};

}  // namespace vx::client
