#include "cmd/vexlortcp-vpn-client/session.h"

#include "internal/offload/coalesce.h"
#include "internal/protocol/offload_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#endif

#include "cmd/vexlortcp-vpn-client/session_file.h"
#include "cmd/vexlortcp-vpn-client/tls_probe.h"
#include "internal/common/output.h"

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

namespace {

std::vector<ServerChoice> serversOf(const vpnClientOptions& o) {
  if (o.servers.size() > 1) return o.servers;
  return {ServerChoice{o.serverAddr, o.tls}};
}

}  // namespace

vpnClient::vpnClient(const asio::any_io_executor& ex, const asio::any_io_executor& downEx,
                     std::unique_ptr<TunFile> tunFile, VPNSessionID id,
                     const vpnClientOptions& o, uint64_t shuffleSeed)
    : tun(std::move(tunFile)),
      tunWriter(tun->writerOn(downEx)),
      mainEx(ex),
      downloadEx(downEx),
      sid(id),
      laneSettings{o.serverAddr, o.timeout, o.reconnectEvery, o.tls, o.fwmark,
                   std::make_shared<ServerReach>(unreachableAfter(txnTimeout(o.timeout)),
                                                 SteadyClock::now())},
      upSizer("upload", o.chunkStart, o.chunkMin, o.chunkMax, o.chunkGrowAfter, o.adaptLog),
      downSizer("download", o.chunkStart, o.chunkMin, o.chunkMax, o.chunkGrowAfter, o.adaptLog),
      control(ex, laneSettings),
      token_(o.token),
      ipv4_(o.ipv4),
      ipv6_(o.ipv6),
      mtu_(o.mtu),
      sessionFile_(o.sessionFile),
      servers_(serversOf(o)),
      tryOrder_(serverTryOrder(servers_.size(), o.order, o.serverStart, shuffleSeed)) {}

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
  // Only a list in random order uses it; a server list is no secret, so any seed serves.
  const uint64_t seed = o.order == ServerOrder::kRandom ? std::random_device{}() : 0;
  return std::make_unique<vpnClient>(ex, downloadEx.value_or(ex), std::move(tun), *sid, o, seed);
}

asio::awaitable<Error> vpnClient::open(const PumpOffer& offer) {
  Result<Bytes> req = protocol::BuildVPNOpen(sid, token_, ipv4_, ipv6_, mtu_);
  if (!req) co_return req.error();
  Bytes resp;
  std::optional<size_t> listed;  // with a list: the place of the server that answered
  if (servers_.size() == 1) {
    Result<Bytes> r = co_await doControl(control, *req, offer.openReserved());
    if (!r) {
      openOutcome_ = OpenOutcome::NoAnswer;
      // A server that requires TLS closes a plain connection at its first byte. Asked only
      // after OPEN has failed for good, so a base server never sees the question otherwise.
      if (!laneSettings.tls && closedWithoutAnswer(r.error()) && !stopped.isSet() &&
          co_await serverSpeaksTLS(mainEx, laneSettings.serverAddr, txnTimeout(laneSettings.timeout),
                                   laneSettings.fwmark)) {
        co_return serverRequiresTLSError();
      }
      co_return r.error();
    }
    resp = std::move(r).value();
  } else {
    Result<ControlAnswer> r = co_await doControlAcross(
        control, servers_, tryOrder_, openAttempts(servers_.size()), *req, offer.openReserved());
    if (!r) {
      openOutcome_ = OpenOutcome::NoAnswer;
      co_return r.error();
    }
    // The session lives on this server: every lane made from here on dials it.
    laneSettings.serverAddr = servers_[r->server].address;
    laneSettings.tls = servers_[r->server].tls;
    // With other servers to go to, a session whose server stays out of reach is given up,
    // so that a launcher can start the client again on the next one.
    laneSettings.lostAfter = kServerLostAfter;
    listed = r->server;
    resp = std::move(r->payload);
  }
  Result<PumpOffer::Grant> granted = co_await offer.accept(*this, resp);
  if (!granted) {
    openOutcome_ = errorReplyText(resp) ? OpenOutcome::Refused : OpenOutcome::Answered;
    co_return granted.error();
  }
  openOutcome_ = OpenOutcome::Answered;
  upSizer.lowerTo(granted->chunkLimit);
  downSizer.lowerTo(granted->chunkLimit);
  // From the answer to here nothing suspends: a close() that began while OPEN was under way
  // waits for the control lane first, and so finds these pumps to close.
  pumps_ = std::move(granted->pumps);
  if (!sessionFile_.empty()) {
    if (Error e = writeSessionFile(sessionFile_, SessionRecord{sid, laneSettings.serverAddr})) {
      co_return e;
    }
    sessionFileWritten_ = true;
  }
  if (listed) printLine(serverLine(*listed, laneSettings.serverAddr));
  printLine(strprintf("VPN SESSION OPEN ipv4=%s ipv6=%s mtu=%lld server_chunk_max=%lld",
                      ipv4_.toString().c_str(), ipv6_.toString().c_str(),
                      static_cast<long long>(mtu_), static_cast<long long>(granted->chunkLimit)) +
            granted->note);
  co_return Error();
}

void vpnClient::startPumps(const std::shared_ptr<ErrorQueue>& errors) {
  asio::co_spawn(mainEx, pumps_->uploadLoop(errors), logEscaped("upload pump"));
  asio::co_spawn(downloadEx, pumps_->downloadLoop(errors), logEscaped("download pump"));
}

asio::awaitable<Error> vpnClient::writeDownloaded(ByteView packet) {
  Result<size_t> written = co_await tunWriter->write(packet);
  if (!written) co_return written.error();
  if (*written < packet.size()) co_return Error::make("short write");
  downPackets.fetch_add(1);
  downBytes.fetch_add(*written);
  co_return Error();
}

asio::awaitable<Error> vpnClient::writeDownloadedMany(std::span<const ByteView> packets,
                                                      bool records) {
  const bool join = tunWriter->offloadHeader();
  if (!records && (!join || packets.size() < 2)) {
    for (const ByteView p : packets) {
      if (Error e = co_await writeDownloaded(p)) co_return e;
    }
    co_return Error();
  }
  // What goes to the descriptor, in order: plain packets joined where it takes offload,
  // super-packets that came as one record as they came.
  size_t used = 0;
  auto keep = [&](const offload::OffloadHeader& h, std::span<const uint8_t> p) {
    if (used == joined_.size()) joined_.emplace_back();
    Joined& j = joined_[used++];
    j.h = h;
    j.bytes.assign(p.begin(), p.end());
  };
  offload::Coalescer joiner(keep);
  for (const ByteView p : packets) {
    offload::OffloadHeader h;
    ByteView packet = p;
    if (records) {
      Result<protocol::OffloadRecord> r = protocol::ParseOffloadRecord(p);
      if (!r) co_return r.error();
      h = r->header;
      packet = r->packet;
      if (!h.plain()) {
        // Checked like any packet: one whose header does not fit it is dropped, as the
        // kernel would refuse it.
        if (!offload::CheckOffload(h, packet, /*exact=*/true)) continue;
        joiner.flush();
        keep(h, packet);
        continue;
      }
    }
    if (join) {
      joiner.add(packet);
    } else {
      keep(h, packet);
    }
  }
  joiner.flush();
  for (size_t i = 0; i < used; ++i) {
    const Joined& j = joined_[i];
    Result<size_t> written = co_await tunWriter->writeOffload(j.h, j.bytes);
    if (!written) co_return written.error();
    if (*written < j.bytes.size()) co_return Error::make("short write");
    const offload::WireCount c = offload::CountSegments(j.h, j.bytes.size());
    downPackets.fetch_add(c.packets);
    downBytes.fetch_add(c.bytes);
  }
  co_return Error();
}

void vpnClient::noteRefused(uint64_t count, Refusal kind, std::string_view text) {
  refused.fetch_add(count);
  (void)refusals_.note(kind, text);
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
  if (!closed && !laneClosed(closed.error()) && !serverNotAccepted(closed.error())) {
    closed = co_await control.Do(closeMsg);
  }
  // Any answer (CLOSED, or an error reply for a session the server no longer holds) means
  // there is nothing left to close; without one the note stays for whoever restarts us.
  if (closed && sessionFileWritten_) (void)::unlink(sessionFile_.c_str());
  co_await control.Close();
  if (pumps_) {
    co_await pumps_->closeUpload();
    // The download lane belongs to the download thread: it is closed there.
    co_await asio::co_spawn(downloadEx, pumps_->closeDownload(), asio::use_awaitable);
  }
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
