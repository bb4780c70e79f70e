// Codec micro-benchmarks: the scrambling next to memcpy of the same sizes, frame encoding and
// header decoding, every message builder and parser, and the server's packet inspection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "cmd/vexlortcp-vpn-server/packet.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/messages.h"

namespace vx::bench {
namespace {

using protocol::Bytes;
using protocol::ByteView;

// Indexed by the registrations of both BM_XorInPlace and BM_Memcpy, so the two report throughput
// at the same sizes and can be set side by side.
const int64_t kSizes[] = {64, 1280, 9000, 65536};

void BM_XorInPlace(benchmark::State& state) {
  // Filled once and never reset: each pass scrambles the output of the one before, which keeps
  // refilling out of the timed loop.
  std::vector<uint8_t> buf(size_t(state.range(0)), 0xA5);
  for (auto _ : state) {
    protocol::XorInPlace(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    // Together with the escaped pointer above, this makes the compiler treat the buffer as read
    // from outside; without the pair it could drop the stores and time nothing.
    benchmark::ClobberMemory();
  }
  // Total bytes over the whole run, from which the library derives a rate: 1000 iterations at 1280
  // give 1,280,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(size_t(state.range(0)), 0xA5);
  // The constructor zero-fills it, so its memory is first written here and not in a timed copy.
  std::vector<uint8_t> dst(size_t(state.range(0)));
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_EncodeRequestFrame(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x11);
  for (auto _ : state) {
    // The frame is created and destroyed inside the loop, so releasing the result is part of the
    // measured cost.
    auto f = protocol::EncodeRequestFrame(7, payload);
    benchmark::DoNotOptimize(f);
  }
  // Counts payload only; the header bytes of each frame are left out of the rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_EncodeResponseFrame(benchmark::State& state) {
  const Bytes payload(size_t(state.range(0)), 0x11);
  for (auto _ : state) {
    auto f = protocol::EncodeResponseFrame(7, payload);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_DecodeRequestHeader(benchmark::State& state) {
  // The request ID starts at offset 2 and the length field at offset 10, where recvRequest reads
  // it. No payload follows, because the decoder is handed the header alone.
  uint8_t h[protocol::kRequestHeaderSize] = {0x55, 0x50, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 5, 0};
  for (auto _ : state) {
    auto r = protocol::DecodeRequestHeader(h);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DecodeResponseHeader(benchmark::State& state) {
  // The length starts at offset 6 here, as a response has no reserved word between ID and length.
  uint8_t h[protocol::kResponseHeaderSize] = {0x4F, 0x4B, 0, 0, 0, 7, 0, 0, 5, 0};
  for (auto _ : state) {
    auto r = protocol::DecodeResponseHeader(h);
    benchmark::DoNotOptimize(r);
  }
}

// Read-only input for the message benchmarks, built before main runs. With k = 0 the host number
// is 0 + 2, so its IPv4 address is 10.123.0.2.
const BenchSession kSession = benchSession(0, 1);

void BM_BuildVPNOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto b = protocol::BuildVPNOpen(kSession.sid, "bench-token", kSession.ipv4, kSession.ipv6, 1280);
    benchmark::DoNotOptimize(b);
  }
}

void BM_ParseVPNOpen(benchmark::State& state) {
  // Encoded once before the loop so that only parsing is timed. The builder returns a Result,
  // hence the dereference.
  const Bytes b = *protocol::BuildVPNOpen(kSession.sid, "bench-token", kSession.ipv4,
                                          kSession.ipv6, 1280);
  for (auto _ : state) {
    auto r = protocol::ParseVPNOpen(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_BuildVPNPush(benchmark::State& state) {
  const Bytes frag(size_t(state.range(0)), 0x22);
  for (auto _ : state) {
    // Offset 0 and a total equal to the fragment's own length describe a whole packet sent in one
    // fragment, the same shape the load generator pushes.
    auto b = protocol::BuildVPNPush(kSession.sid, 9, 0, int64_t(frag.size()), frag);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ParseVPNPush(benchmark::State& state) {
  const Bytes frag(size_t(state.range(0)), 0x22);
  const Bytes b = *protocol::BuildVPNPush(kSession.sid, 9, 0, int64_t(frag.size()), frag);
  for (auto _ : state) {
    auto r = protocol::ParseVPNPush(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_BuildVPNPull(benchmark::State& state) {
  for (auto _ : state) {
    // 4 and 5 stand one apart like the load generator's downSeq - 1 and downSeq.
    auto b = protocol::BuildVPNPull(kSession.sid, 4, 5, 0, 65535);
    benchmark::DoNotOptimize(b);
  }
}

void BM_ParseVPNPull(benchmark::State& state) {
  const Bytes b = *protocol::BuildVPNPull(kSession.sid, 4, 5, 0, 65535);
  for (auto _ : state) {
    auto r = protocol::ParseVPNPull(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_BuildVPNAck(benchmark::State& state) {
  for (auto _ : state) {
    // Matches the push benchmarks at their smaller size: sequence 9 with 1280 bytes accepted.
    auto b = protocol::BuildVPNAck(9, 1280);
    benchmark::DoNotOptimize(b);
  }
}

void BM_ParseVPNAck(benchmark::State& state) {
  const Bytes b = protocol::BuildVPNAck(9, 1280);
  for (auto _ : state) {
    auto r = protocol::ParseVPNAck(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_BuildVPNData(benchmark::State& state) {
  const Bytes piece(size_t(state.range(0)), 0x33);
  for (auto _ : state) {
    // Sequence 5 is the one BM_BuildVPNPull asks for, delivered whole from offset 0.
    auto b = protocol::BuildVPNData(5, 0, int64_t(piece.size()), piece);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_ParseVPNData(benchmark::State& state) {
  const Bytes piece(size_t(state.range(0)), 0x33);
  const Bytes b = protocol::BuildVPNData(5, 0, int64_t(piece.size()), piece);
  for (auto _ : state) {
    auto r = protocol::ParseVPNData(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ParseVPNOpened(benchmark::State& state) {
  const Bytes b = protocol::BuildVPNOpened(65535);
  for (auto _ : state) {
    auto r = protocol::ParseVPNOpened(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_CheckVPNClose(benchmark::State& state) {
  const Bytes b = protocol::BuildVPNClose(kSession.sid);
  for (auto _ : state) {
    auto r = protocol::CheckVPNClose(b);
    benchmark::DoNotOptimize(r);
  }
}

void BM_PacketAddresses(benchmark::State& state) {
  // The size must stay at 28 or more, since udpPacket writes the IPv4 and UDP headers by fixed
  // index.
  const Bytes p = udpPacket(kSession.ipv4, 1280, 0);
  for (auto _ : state) {
    auto r = server::packetAddresses(p);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DestinationAllowed(benchmark::State& state) {
  // The same destination udpPacket writes, which the egress policy accepts, so this times the
  // allowed case.
  const IPAddr dst = IPAddr::v4(198, 18, 0, 2);
  for (auto _ : state) {
    bool ok = server::destinationAllowed(dst, false);
    benchmark::DoNotOptimize(ok);
  }
}

// An OPEN's credential check: the token hashed once and compared with every entry, for a
// server with one shared token and with 100 and 10,000 named clients. Arg: entries; the
// token presented matches none (the longest case, and a scan's).
void BM_CredentialMatch(benchmark::State& state) {
  std::vector<server::CredentialSet::Entry> entries;
  for (int64_t i = 0; i < state.range(0); ++i) {
    entries.push_back({server::digestOf("secret-of-client-" + std::to_string(i)),
                       std::make_shared<server::ClientRecord>("c" + std::to_string(i))});
  }
  const server::CredentialSet set(std::move(entries));
  const std::string token = "a-token-of-32-bytes-or-so-123456";
  for (auto _ : state) {
    auto r = set.match(token);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_CredentialMatch)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_XorInPlace)->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2], kSizes[3]}});
BENCHMARK(BM_Memcpy)->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2], kSizes[3]}});
BENCHMARK(BM_EncodeRequestFrame)->Arg(1280)->Arg(9000);
BENCHMARK(BM_EncodeResponseFrame)->Arg(1280)->Arg(9000);
BENCHMARK(BM_DecodeRequestHeader);
BENCHMARK(BM_DecodeResponseHeader);
BENCHMARK(BM_BuildVPNOpen);
BENCHMARK(BM_ParseVPNOpen);
BENCHMARK(BM_BuildVPNPush)->Arg(1280)->Arg(9000);
BENCHMARK(BM_ParseVPNPush)->Arg(1280)->Arg(9000);
BENCHMARK(BM_BuildVPNPull);
BENCHMARK(BM_ParseVPNPull);
BENCHMARK(BM_BuildVPNAck);
BENCHMARK(BM_ParseVPNAck);
BENCHMARK(BM_BuildVPNData)->Arg(1280)->Arg(9000);
BENCHMARK(BM_ParseVPNData)->Arg(1280)->Arg(9000);
BENCHMARK(BM_ParseVPNOpened);
BENCHMARK(BM_CheckVPNClose);
BENCHMARK(BM_PacketAddresses);
BENCHMARK(BM_DestinationAllowed);

}  // namespace vx::bench

// Defines main, so it has to stand outside the namespace. The registrations above have run by
// then.
BENCHMARK_MAIN();
