#include "cmd/vexlortcp-vpn-client/pumps.h"

#include <algorithm>
#include <vector>

namespace vx::client {

namespace {

// The session's answer to a fragment past offset 0 when no packet is being reassembled.
constexpr std::string_view kFirstFragmentError = "first fragment offset must be zero";

class BaseOffer final : public PumpOffer {
 public:
  uint32_t openReserved() const override { return 0; }
  asio::awaitable<Result<Grant>> accept(vpnClient& c, ByteView opened) const override {
    Result<int64_t> limit = protocol::ParseVPNOpened(opened);
    if (!limit) co_return limit.error();
    co_return Grant{*limit, "", std::make_unique<BasePumps>(c)};
  }
};

}  // namespace

const PumpOffer& baseOffer() {
  static const BaseOffer offer;
  return offer;
}

BasePumps::BasePumps(vpnClient& c)
    : upload(c.mainEx, c.laneSettings), download(c.downloadEx, c.laneSettings), c_(c) {}

asio::awaitable<void> BasePumps::uploadLoop(std::shared_ptr<ErrorQueue> errors) {
  vpnClient& c = c_;
  std::vector<uint8_t> readBuf(kReadBufferSize);
  uint32_t seq = 0;
  RetryPause pause;
  for (;;) {
    Result<size_t> n = co_await c.tun->read(readBuf);
    if (!n) {
      errors->put(n.error());
      co_return;
    }
    if (*n == 0) {
      co_await yieldOnce();  // an empty read may repeat at once; let others run meanwhile
      continue;
    }
    const std::vector<uint8_t> packet(readBuf.begin(),
                                      readBuf.begin() + static_cast<std::ptrdiff_t>(*n));
    const int64_t total = static_cast<int64_t>(packet.size());
    int64_t offset = 0;
    bool refused = false;
    // A transport failure hid the answer to a fragment of this packet. If that fragment
    // completed it and the intake refused it, the server holds nothing of it any more and
    // answers the retry with the offset error: the packet then goes again from 0, once, so
    // that the refusal itself comes back.
    bool answerLost = false;
    bool restarted = false;
    while (offset < total) {
      const int64_t size = c.upSizer.Current();
      const int64_t len = std::max<int64_t>(0, std::min(size, total - offset));
      const ByteView fragment =
          ByteView(packet).subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
      Result<Bytes> push = protocol::BuildVPNPush(c.sid, seq, offset, total, fragment);
      if (!push) {
        errors->put(push.error());
        co_return;
      }
      Result<Bytes> resp = co_await upload.Do(*push);
      if (!resp) {
        if (laneClosed(resp.error()) || serverNotAccepted(resp.error()) ||
            serverLost(resp.error())) {
          errors->put(resp.error());
          co_return;
        }
        c.upSizer.Failure(len);
        answerLost = true;
        co_await pause.afterFailure();
        continue;  // same offset, cut anew from the possibly smaller size
      }
      pause.success();
      Result<protocol::VPNAck> ack = protocol::ParseVPNAck(*resp);
      if (!ack) {
        const std::optional<std::string_view> text = errorReplyText(*resp);
        const Refusal kind = text ? classifyRefusal(*text) : Refusal::NotARefusal;
        if (kind != Refusal::NotARefusal) {
          // The server dropped this packet and expects its sequence number again.
          c.noteRefused(1, kind, *text);
          refused = true;
          break;
        }
        if (text && *text == kFirstFragmentError && answerLost && !restarted && offset > 0) {
          offset = 0;
          restarted = true;
          continue;
        }
        errors->put(ack.error());
        co_return;
      }
      if (ack->seq != seq || ack->accepted < offset || ack->accepted > total) {
        errors->put(Error::make("bad server upload ACK"));
        co_return;
      }
      // The server may confirm fewer bytes than were sent (the next fragment starts after
      // them), more (skip ahead), or none (send the same bytes again).
      offset = ack->accepted;
      c.upSizer.Success(len == size);
    }
    if (refused) continue;
    c.upPackets.fetch_add(1);
    c.upBytes.fetch_add(static_cast<uint64_t>(total));
    ++seq;
  }
}

asio::awaitable<void> BasePumps::downloadLoop(std::shared_ptr<ErrorQueue> errors) {
  vpnClient& c = c_;
  uint32_t expected = 0;
  int64_t offset = 0;
  int64_t total = 0;
  std::vector<uint8_t> packet;
  RetryPause pause;
  for (;;) {
    const int64_t size = c.downSizer.Current();
    if (offset > 65535 || size < 1 || size > 65535) {
      errors->put(Error::make("invalid VPN PULL"));
      co_return;
    }
    // The acknowledgement names the last packet written to the TUN descriptor; before the
    // first one that is all bits set, which acknowledges nothing.
    Result<Bytes> pull = protocol::BuildVPNPull(c.sid, expected - 1, expected, offset, size);
    if (!pull) {
      errors->put(pull.error());
      co_return;
    }
    Result<Bytes> resp = co_await download.Do(*pull);
    if (!resp) {
      if (laneClosed(resp.error()) || serverNotAccepted(resp.error()) ||
          serverLost(resp.error())) {
        errors->put(resp.error());
        co_return;
      }
      c.downSizer.Failure(size);
      co_await pause.afterFailure();
      continue;
    }
    pause.success();
    Result<protocol::VPNData> data = protocol::ParseVPNData(*resp);
    if (!data) {
      errors->put(data.error());
      co_return;
    }
    if (data->empty) continue;  // the poll wait passed: ask again at once
    if (data->seq != expected || data->offset != offset || data->total < 1 ||
        data->total > 65535) {
      errors->put(Error::make("bad server download sequence"));
      co_return;
    }
    if (offset == 0) {
      packet = std::vector<uint8_t>();
      packet.reserve(static_cast<size_t>(data->total));  // once: joining never reallocates
    } else if (data->total != total) {
      errors->put(Error::make("download packet size changed"));
      co_return;
    }
    const int64_t pieceLen = static_cast<int64_t>(data->piece.size());
    total = data->total;
    if (offset + pieceLen > total) {  // the parser refuses this already; never trust one check
      errors->put(Error::make("download packet overflow"));
      co_return;
    }
    packet.insert(packet.end(), data->piece.begin(), data->piece.end());
    offset += pieceLen;
    c.downSizer.Success(pieceLen == size);
    if (offset < total) continue;

    if (Error e = co_await c.writeDownloaded(packet)) {
      errors->put(std::move(e));
      co_return;
    }
    ++expected;
    offset = 0;
    total = 0;
    packet = std::vector<uint8_t>();
  }
}

}  // namespace vx::client
