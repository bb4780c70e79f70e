#include "cmd/vexlortcp-vpn-client/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#endif

#include "cmd/vexlortcp-vpn-client/session_file.h"
#include "internal/common/output.h"
#include "internal/protocol/bulk.h"

namespace vx::client {

namespace {

// getrandom() is in glibc from 2.25 and in Android's libc from API level 28. Without it (or
// on a kernel without the call) the device file serves.
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))) || \
    (defined(__ANDROID_API__) && __ANDROID_API__ >= 28)
std::optional<Result<VPNSessionID>> getrandomSID() {
  VPNSessionID sid{};
  size_t got = 0;
  while (got < sid.size()) {
    const ssize_t n = ::getrandom(sid.data() + got, sid.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return std::nullopt;
      return Result<VPNSessionID>(errnoError("getrandom: ", errno));
    }
    if (n == 0) return Result<VPNSessionID>(unexpectedEOFError());
    got += static_cast<size_t>(n);
  }
  return Result<VPNSessionID>(sid);
}
#else
std::optional<Result<VPNSessionID>> getrandomSID() { return std::nullopt; }
#endif

}  // namespace

Result<VPNSessionID> randomSIDFromFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return errnoError(std::string("open ") + path + ": ", e);
  }
  VPNSessionID sid{};
  size_t got = 0;
  Error err;
  while (got < sid.size()) {
    const ssize_t n = ::read(fd, sid.data() + got, sid.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      err = errnoError(std::string("read ") + path + ": ", e);
      break;
    }
    if (n == 0) {
      err = got == 0 ? endOfStreamError() : unexpectedEOFError();
      break;
    }
    got += static_cast<size_t>(n);
  }
  (void)::close(fd);
  if (err) return err;
  return sid;
}

Result<VPNSessionID> randomSID() {
  if (std::optional<Result<VPNSessionID>> r = getrandomSID()) return std::move(*r);
  return randomSIDFromFile("/dev/urandom");
}

vpnClient::vpnClient(const asio::any_io_executor& ex, const asio::any_io_executor& downEx,
                     std::unique_ptr<TunFile> tunFile, VPNSessionID id,
                     const vpnClientOptions& o)
    : tun(std::move(tunFile)),
      tunWriter(tun->writerOn(downEx)),
      downloadEx(downEx),
      sid(id),
      serverAddr(o.serverAddr),
      token(o.token),
      ipv4(o.ipv4),
      ipv6(o.ipv6),
      mtu(o.mtu),
      timeout(o.timeout),
      reconnectEvery(o.reconnectEvery),
      upSizer("upload", o.chunkStart, o.chunkMin, o.chunkMax, o.chunkGrowAfter, o.adaptLog),
      downSizer("download", o.chunkStart, o.chunkMin, o.chunkMax, o.chunkGrowAfter, o.adaptLog),
      control(ex, serverAddr, timeout, reconnectEvery),
      upload(ex, serverAddr, timeout, reconnectEvery),
      download(downEx, serverAddr, timeout, reconnectEvery),
      bulkRequested(o.bulk),
      bulkUpload(ex, serverAddr, timeout, reconnectEvery),
      bulkDownload(downEx, serverAddr, timeout, reconnectEvery),
      sessionFile(o.sessionFile) {
  if (o.tls) {
    for (txnLane* lane : {&control, &upload, &download}) lane->useTLS(o.tls);
    for (pipeLane* lane : {&bulkUpload, &bulkDownload}) lane->useTLS(o.tls);
  }
}

Result<std::unique_ptr<vpnClient>> newVPNClient(const asio::any_io_executor& ex,
                                                std::unique_ptr<TunFile> tun, vpnClientOptions o,
                                                std::optional<asio::any_io_executor> downloadEx) {
  Result<VPNSessionID> sid = randomSID();
  if (!sid) return sid.error();
  if (o.chunkMin < 32) o.chunkMin = 32;
  if (o.chunkMax > 65535) o.chunkMax = 65535;
  if (o.chunkGrowAfter <= 0) o.chunkGrowAfter = 32;
  if (o.chunkMax < o.chunkMin) o.chunkMax = o.chunkMin;
  if (o.chunkStart < o.chunkMin) o.chunkStart = o.chunkMin;
  if (o.chunkStart > o.chunkMax) o.chunkStart = o.chunkMax;
  return std::make_unique<vpnClient>(ex, downloadEx.value_or(ex), std::move(tun), *sid, o);
}

asio::awaitable<Error> vpnClient::open() {
  Result<Bytes> req = protocol::BuildVPNOpen(sid, token, ipv4, ipv6, mtu);
  if (!req) co_return req.error();
  Result<Bytes> resp =
      co_await doControl(control, *req, bulkRequested ? protocol::kBulkMagic : 0);
  if (!resp) co_return resp.error();
  int64_t limit = 0;
  if (bulkRequested) {
    Result<protocol::VPNOpenedExt> opened = protocol::ParseVPNOpenedExt(*resp);
    if (!opened) co_return opened.error();
    limit = opened->chunkLimit;
    bulk = opened->bulk;
    maxBatch = opened->maxBatch;
  } else {
    Result<int64_t> l = protocol::ParseVPNOpened(*resp);
    if (!l) co_return l.error();
    limit = *l;
  }
  upSizer.lowerTo(limit);
  downSizer.lowerTo(limit);
  if (!sessionFile.empty()) {
    if (Error e = writeSessionFile(sessionFile, SessionRecord{sid, serverAddr})) co_return e;
    sessionFileWritten_ = true;
  }
  std::string line = strprintf("VPN SESSION OPEN ipv4=%s ipv6=%s mtu=%lld server_chunk_max=%lld",
                               ipv4.toString().c_str(), ipv6.toString().c_str(),
                               static_cast<long long>(mtu), static_cast<long long>(limit));
  if (bulkRequested) line += bulk ? " bulk=on" : " bulk=off (the server speaks the base protocol)";
  printLine(line);
  co_return Error();
}

asio::awaitable<void> vpnClient::close() {
  if (closeState_ == CloseState::Done) co_return;
  if (closeState_ == CloseState::Running) {
    co_await closeDone_.wait();
    co_return;
  }
  closeState_ = CloseState::Running;
  stopped.set();
  const Bytes closeMsg = protocol::BuildVPNClose(sid);
  // Best effort: the server expires the session anyway. A control lane idle since OPEN may
  // hold a connection that the server has closed meanwhile; the failed try dropped it, so
  // the second goes out on a fresh one.
  Result<Bytes> closed = co_await control.Do(closeMsg);
  if (!closed && !closed.error().is(ErrKind::ClosedConnection)) {
    closed = co_await control.Do(closeMsg);
  }
  // Any answer (CLOSED, or an error reply for a session the server no longer holds) means
  // there is nothing left to close; without one the note stays for whoever restarts us.
  if (closed && sessionFileWritten_) (void)::unlink(sessionFile.c_str());
  co_await control.Close();
  co_await upload.Close();
  bulkUpload.close();
  // The download lane and writer belong to the download thread: close them there.
  co_await asio::co_spawn(downloadEx, download.Close(), asio::use_awaitable);
  co_await asio::co_spawn(
      downloadEx,
      [this]() -> asio::awaitable<void> {
        bulkDownload.close();
        co_return;
      },
      asio::use_awaitable);
  tun->close();
  co_await asio::co_spawn(
      downloadEx,
      [this]() -> asio::awaitable<void> {
        tunWriter->close();
        co_return;
      },
      asio::use_awaitable);
  closeState_ = CloseState::Done;
  closeDone_.set();
}

}  // namespace vx::client
