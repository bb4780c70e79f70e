// See flow_queue.h; the structure follows Linux's sch_fq_codel and codel_impl.h.
#include "internal/flow/flow_queue.h"

#include <algorithm>
#include <cmath>

namespace vx::flow {

FlowQueue::FlowQueue(const Options& o) : o_(o) {
  if (o_.quantum < 1) o_.quantum = 1;
  if (o_.maxPackets < 1) o_.maxPackets = 1;
  if (o_.buckets < 1) o_.buckets = 1;
}

void FlowQueue::forgetIfIdle(size_t idx) {
  auto it = flows_.find(idx);
  if (it != flows_.end() && it->second.list == List::none && it->second.q.empty()) {
    flows_.erase(it);
  }
}

FlowQueue::Packet FlowQueue::take(Flow& f) {
  Packet p = std::move(f.q.front());
  f.q.pop_front();
  f.bytes -= p.bytes.size();
  bytes_ -= p.bytes.size();
  --packets_;
  return p;
}

void FlowQueue::drop(Flow& f, Counts& counts) {
  Packet p = take(f);
  ++counts.droppedPackets;
  counts.droppedBytes += p.bytes.size();
}

bool FlowQueue::admits(uint32_t flow) const {
  if (packets_ < o_.maxPackets) return true;
  auto own = flows_.find(flow % o_.buckets);
  const size_t mine = own == flows_.end() ? 0 : own->second.bytes;
  for (const auto& [i, fl] : flows_) {
    if (fl.bytes > mine) return true;
  }
  return false;
}

void FlowQueue::push(std::vector<uint8_t> packet, uint32_t flow, Clock::time_point now,
                     Counts& counts) {
  const size_t idx = flow % o_.buckets;
  Flow& f = flows_[idx];
  f.bytes += packet.size();
  bytes_ += packet.size();
  ++packets_;
  f.q.push_back(Packet{std::move(packet), flow, now});
  if (f.list == List::none) {
    f.list = List::fresh;
    f.deficit = o_.quantum;
    fresh_.push_back(idx);
  }
  if (packets_ <= o_.maxPackets) return;
  // Full: the flow with the most bytes gives up to half of what it holds (at most 64
  // packets), from its head, where its oldest wait.
  size_t fattest = idx;
  for (const auto& [i, fl] : flows_) {
    if (fl.bytes > flows_[fattest].bytes) fattest = i;
  }
  Flow& fat = flows_[fattest];
  const size_t goal = fat.bytes / 2;
  size_t dropped = 0;
  for (int n = 0; n < 64 && fat.q.size() > (fattest == idx ? 1u : 0u) && dropped < goal; ++n) {
    dropped += fat.q.front().bytes.size();
    drop(fat, counts);
  }
  if (dropped == 0 && fat.q.size() > (fattest == idx ? 1u : 0u)) drop(fat, counts);
}

bool FlowQueue::shouldDrop(Flow& f, const Packet& p, Clock::time_point now) {
  Codel& c = f.codel;
  const Clock::duration sojourn = now - p.since;
  // Below the target, or hardly anything queued: stay below for at least an interval.
  if (sojourn < o_.target || bytes_ <= static_cast<size_t>(o_.quantum)) {
    c.firstAboveTime = Clock::time_point{};
    return false;
  }
  if (c.firstAboveTime == Clock::time_point{}) {
    c.firstAboveTime = now + o_.interval;
    return false;
  }
  return now >= c.firstAboveTime;
}

Clock::time_point FlowQueue::controlLaw(Clock::time_point t, uint32_t count) const {
  const double gap = std::chrono::duration<double>(o_.interval).count() /
                     std::sqrt(static_cast<double>(std::max<uint32_t>(count, 1)));
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap));
}

std::optional<FlowQueue::Packet> FlowQueue::codelPop(Flow& f, Clock::time_point now,
                                                     Counts& counts) {
  Codel& c = f.codel;
  if (f.q.empty()) {
    c.dropping = false;
    return std::nullopt;
  }
  if (o_.target <= Clock::duration::zero()) return take(f);
  bool drop = shouldDrop(f, f.q.front(), now);
  if (c.dropping) {
    if (!drop) {
      c.dropping = false;  // the wait fell below the target
    } else {
      // Time for the next drop, and maybe more: a long backlog can need several now.
      while (c.dropping && now >= c.dropNext) {
        ++c.count;
        if (o_.ecn && MarkCongestion(f.q.front().bytes)) {
          ++counts.marked;
          c.dropNext = controlLaw(c.dropNext, c.count);
          return take(f);
        }
        this->drop(f, counts);
        if (f.q.empty() || !shouldDrop(f, f.q.front(), now)) {
          c.dropping = false;
        } else {
          c.dropNext = controlLaw(c.dropNext, c.count);
        }
      }
    }
  } else if (drop) {
    if (o_.ecn && MarkCongestion(f.q.front().bytes)) {
      ++counts.marked;
    } else {
      this->drop(f, counts);
    }
    c.dropping = true;
    // Coming back above the target soon after the last time: start from the rate that
    // brought the wait down then.
    const uint32_t delta = c.count - c.lastCount;
    if (delta > 1 && now - c.dropNext < 16 * o_.interval) {
      c.count = delta;
    } else {
      c.count = 1;
    }
    c.lastCount = c.count;
    c.dropNext = controlLaw(now, c.count);
  }
  if (f.q.empty()) return std::nullopt;
  return take(f);
}

std::optional<FlowQueue::Packet> FlowQueue::pop(Clock::time_point now, Counts& counts) {
  for (;;) {
    std::deque<size_t>* head = !fresh_.empty() ? &fresh_ : &old_;
    if (head->empty()) return std::nullopt;
    const size_t idx = head->front();
    Flow& f = flows_.at(idx);
    if (f.deficit <= 0) {
      f.deficit += o_.quantum;
      head->pop_front();
      f.list = List::old;
      old_.push_back(idx);
      continue;
    }
    std::optional<Packet> p = codelPop(f, now, counts);
    if (!p) {
      // An emptied new flow goes through the old ones once, so that flows that come and
      // go cannot starve those with a backlog.
      head->pop_front();
      if (head == &fresh_ && !old_.empty()) {
        f.list = List::old;
        old_.push_back(idx);
      } else {
        f.list = List::none;
        forgetIfIdle(idx);
      }
      continue;
    }
    f.deficit -= static_cast<int64_t>(p->bytes.size());
    return p;
  }
}

void FlowQueue::unpop(Packet p) {
  const size_t idx = p.flow % o_.buckets;
  Flow& f = flows_[idx];
  f.deficit += static_cast<int64_t>(p.bytes.size());
  f.bytes += p.bytes.size();
  bytes_ += p.bytes.size();
  ++packets_;
  f.q.push_front(std::move(p));
  if (f.list == List::none) {
    f.list = List::fresh;
    fresh_.push_front(idx);
  }
}

Clock::duration FlowQueue::oldestWait(Clock::time_point now) const {
  Clock::duration most = Clock::duration::zero();
  for (const std::deque<size_t>* list : {&fresh_, &old_}) {
    for (const size_t idx : *list) {
      const Flow& f = flows_.at(idx);
      if (!f.q.empty()) most = std::max(most, now - f.q.front().since);
    }
  }
  return most;
}

bool MarkCongestion(std::span<uint8_t> p) {
  if (p.empty()) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const uint8_t ecn = p[1] & 0x03;
    if (ecn == 0) return false;
    if (ecn == 0x03) return true;
    // The first header word changes from old to new: the checksum follows (RFC 1624).
    const uint32_t oldWord = (uint32_t(p[0]) << 8) | p[1];
    p[1] |= 0x03;
    const uint32_t newWord = (uint32_t(p[0]) << 8) | p[1];
    uint32_t sum = uint16_t(~((uint32_t(p[10]) << 8) | p[11]));
    sum += uint16_t(~oldWord) + newWord;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = uint16_t(~sum);
    p[10] = uint8_t(check >> 8);
    p[11] = uint8_t(check);
    return true;
  }
  if (version == 6 && p.size() >= 40) {
    const uint8_t ecn = (p[1] >> 4) & 0x03;
    if (ecn == 0) return false;
    p[1] |= 0x30;
    return true;
  }
  return false;
}

}  // namespace vx::flow
