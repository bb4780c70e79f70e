// The tunnel's own queue of packets waiting to be sent, served per inner flow as fq_codel
// serves a link (RFC 8290): every flow has a queue of its own, taken in turns by deficit
// round robin a quantum of bytes at a time, a flow that has just begun (a ping, a DNS
// question, a new connection's first packets) ahead of the ones that keep a backlog; and
// every flow's queue is watched by CoDel (RFC 8289): once its packets have kept waiting
// longer than the target for an interval, the one at its head is dropped, or marked CE when
// it is ECN-capable, at a rate that grows while the wait stays long. A full queue drops
// from the head of the flow that holds the most bytes. So one bulk transfer fills its own
// queue, not everyone's, and feels the tunnel's capacity as a TCP sender expects to: as
// marks or losses soon after its queue starts to grow.
//
// Not thread-safe: its owner's lock guards it. Pure: it reads no clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vx::flow {

using Clock = std::chrono::steady_clock;

class FlowQueue {
 public:
  struct Options {
    size_t maxPackets = 2048;  // all flows together
    size_t buckets = 1024;     // flows told apart (hashes fall into this many queues)
    int64_t quantum = 1514;    // bytes a flow may send each turn
    // CoDel's target and interval; a target of zero turns the delay watch off (the flows
    // are still served in turns and a full queue still drops from the fattest).
    Clock::duration target = std::chrono::milliseconds(5);
    Clock::duration interval = std::chrono::milliseconds(100);
    bool ecn = true;  // mark ECN-capable packets instead of dropping them
  };
  struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t flow = 0;
    Clock::time_point since{};
  };
  // What the queue did besides queueing and handing out: bytes and packets it dropped, and
  // packets it marked.
  struct Counts {
    size_t droppedPackets = 0;
    size_t droppedBytes = 0;
    size_t marked = 0;
  };

  explicit FlowQueue(const Options& o);

  // Queues a packet of `flow` (FlowHash), making room by dropping from the fattest flow
  // when the queue is full (which may be this very packet's flow; never this packet).
  void push(std::vector<uint8_t> packet, uint32_t flow, Clock::time_point now, Counts& counts);
  // Whether a packet of `flow` joins without dropping from its own flow: the queue has room,
  // or another flow holds more bytes and gives way. A caller that would rather refuse the
  // newcomer of the fattest flow than drop that flow's oldest asks this first.
  bool admits(uint32_t flow) const;
  // The next packet to send, nullopt when none waits; what CoDel drops on the way is
  // counted.
  std::optional<Packet> pop(Clock::time_point now, Counts& counts);
  // Puts back a packet pop gave (the caller could not send it after all), at the head of
  // its flow, as if it had not been taken.
  void unpop(Packet p);

  size_t packets() const { return packets_; }
  size_t bytes() const { return bytes_; }
  bool empty() const { return packets_ == 0; }
  // Flows it keeps state for: those with packets or a turn under way.
  size_t flowsHeld() const { return flows_.size(); }
  // How long the oldest packet at the head of any flow has waited; zero when empty.
  Clock::duration oldestWait(Clock::time_point now) const;

 private:
  struct Codel {
    bool dropping = false;
    uint32_t count = 0;
    uint32_t lastCount = 0;
    Clock::time_point firstAboveTime{};
    Clock::time_point dropNext{};
  };
  enum class List : uint8_t { none, fresh, old };
  struct Flow {
    std::deque<Packet> q;
    size_t bytes = 0;
    int64_t deficit = 0;
    Codel codel;
    List list = List::none;
  };

  Packet take(Flow& f);
  void drop(Flow& f, Counts& counts);
  bool shouldDrop(Flow& f, const Packet& p, Clock::time_point now);
  // CoDel on one flow: its next packet, dropping (or marking) what has waited too long.
  std::optional<Packet> codelPop(Flow& f, Clock::time_point now, Counts& counts);
  Clock::time_point controlLaw(Clock::time_point t, uint32_t count) const;

  // A flow that is not listed and holds nothing is forgotten, so an idle queue holds nothing
  // per flow, however many buckets it tells apart.
  void forgetIfIdle(size_t idx);

  Options o_;
  std::unordered_map<size_t, Flow> flows_;  // by bucket; references stay valid
  std::deque<size_t> fresh_;  // flows that have just become active, served first
  std::deque<size_t> old_;
  size_t packets_ = 0;
  size_t bytes_ = 0;
};

// Sets the CE codepoint of an ECN-capable IPv4 or IPv6 packet (ECT(0) or ECT(1)), with the
// IPv4 header checksum mended; false (the packet unchanged) for any other.
bool MarkCongestion(std::span<uint8_t> packet);

}  // namespace vx::flow
