#include "internal/protocol/frame.h"
#include "internal/protocol/lane_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "internal/protocol/deadline.h"
#include "tests/support/scripted_stream.h"

// Largest single allocation, to show that a reader does not allocate what a header merely
// announces. Sanitizers bring their own allocator, so the probe is off under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VX_TRACK_ALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VX_TRACK_ALLOC 0
#endif
#endif
#ifndef VX_TRACK_ALLOC
#define VX_TRACK_ALLOC 1
#endif

#if VX_TRACK_ALLOC
// High-water mark for the whole process, so it also counts allocations by the test framework and
// the event loop. A test sets it to zero right before the read it measures and compares it with a
// bound afterwards.
static std::atomic<size_t> gLargestAlloc{0};

// Kept out of line so that the compiler does not pair the inlined free() with new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // A failed exchange reloads cur with the value now stored. The loop therefore ends either when
  // this size has been recorded or when another thread has recorded one at least as large.
  size_t cur = gLargestAlloc.load(std::memory_order_relaxed);
  while (n > cur && !gLargestAlloc.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new has
  // to return a usable pointer even for size zero. Hence at least one byte is requested.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes have to be replaced together with new, since the memory now comes from malloc. The
// array forms need no replacement: their library defaults forward to these functions.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vx::protocol {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 10s;  // every test's event loop is bounded by this

// ---- harness ----

template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> aw, std::optional<T>* out) {
  // The result type needs no default constructor, because the optional stays empty until the
  // coroutine has finished. An empty optional after the run thus means "still waiting", which the
  // tests check before looking at the value.
  out->emplace(co_await std::move(aw));
}

// Starts a coroutine whose result lands in `out` once it finishes.
template <class T>
void spawnInto(asio::io_context& io, asio::awaitable<T> aw, std::optional<T>& out) {
  asio::co_spawn(io, storeInto(std::move(aw), &out), [](std::exception_ptr e) {
    // Rethrowing from the completion handler carries the exception out of the call that runs the
    // loop and into the test body, where it fails the test. If dropped, it would leave just an
    // empty result without a cause.
    if (e) std::rethrow_exception(e);
  });
}

// Runs the loop until nothing is left to do or `limit` has passed. A Deadline that fired
// keeps its timer busy for a while, so the Deadline tests use runUntil instead.
void runBounded(asio::io_context& io, std::chrono::nanoseconds limit = kRunLimit) {
  // A loop that ran out of work is left in the stopped state, and run_for would then return at
  // once. The restart is what lets one test call this several times.
  io.restart();
  io.run_for(limit);
}

// Runs one handler at a time and looks at `done` after each, so it returns as soon as the result
// is there, even with timers still pending. Handlers that have not run stay queued for a later
// call on the same loop.
template <class T>
void runUntil(asio::io_context& io, const std::optional<T>& done,
              std::chrono::nanoseconds limit = kRunLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < end) {
    // Zero handlers run means that the time is up or that no work is left. In both cases `done`
    // can no longer be set by this call, so the caller finds it empty and its assertion fails.
    if (io.run_one_until(end) == 0) break;
  }
}

// Since 131 is odd, the low byte takes all 256 values before it repeats, so bytes that are lost,
// doubled or swapped nearby show up in a comparison. With seed 1 the sequence begins 1, 132, 7,
// the last being 263 - 256. Another seed changes the value at every index.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + seed);
  return v;
}

// The first argument is taken by value and extended in place, so the caller's own vector stays
// unchanged and nested calls can move their temporaries along.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lays out 14 bytes by hand: two magic bytes, then the id at offset 2, the reserved word at 6 and
// the payload length at 10. The length is whatever the test passes and need not match the bytes
// that follow, and the magic can be replaced to build a header that must be refused.
Bytes requestHeader(uint32_t id, uint32_t reserved, uint32_t len, uint8_t m0 = 'U',
                    uint8_t m1 = 'P') {
  Bytes h(kRequestHeaderSize);
  h[0] = m0;
  h[1] = m1;
  putU32(&h[2], id);
  putU32(&h[6], reserved);
  putU32(&h[10], len);
  return h;
}

// The response header has no reserved word, so the length follows the id directly at offset 6 and
// the header ends after 10 bytes.
Bytes responseHeader(uint32_t id, uint32_t len, uint8_t m0 = 'O', uint8_t m1 = 'K') {
  Bytes h(kResponseHeaderSize);
  h[0] = m0;
  h[1] = m1;
  putU32(&h[2], id);
  putU32(&h[6], len);
  return h;
}

// The same XOR serves both directions: readers apply it once over a complete payload to get the
// plain bytes back. Scramble one payload at a time, therefore, and not a run of several frames.
Bytes scrambled(Bytes b) {
  XorInPlace(b.data(), b.size());
  return b;
}

// Writes bytes, then optionally ends the sending direction.
template <class Socket>
asio::awaitable<Error> feed(Socket& s, Bytes bytes, bool endAfter,
                            std::chrono::milliseconds delay = 0ms) {
  if (delay > 0ms) {
    asio::steady_timer t(s.get_executor(), delay);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // `bytes` is a by-value parameter and lives in the coroutine frame. writeAll takes just a span,
  // and callers pass temporaries that are gone by the time the loop starts this coroutine.
  Error e = co_await writeAll(s, bytes);
  if (endAfter) {
    std::error_code ec;
    // Ending one direction lets the peer read what was sent and then see the end of the stream,
    // while this socket stays open. It happens after a failed write too, so a waiting reader is
    // not left hanging.
    s.shutdown(asio::socket_base::shutdown_send, ec);
  }
  co_return e;
}

// Returns an Error, which is always empty, so that the result fits an optional<Error> and
// spawnInto. The timer's own outcome is received as a tuple and ignored, so a cancelled wait does
// not throw.
asio::awaitable<Error> sleepFor(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return Error();
}

// Reads one frame of the given kind and returns its payload.
template <class Stream>
asio::awaitable<Result<Bytes>> readFrameOf(Stream& s, bool request) {
  // Reduces both frame kinds to their payload so that one case table can cover the request and the
  // response reader. The id is lost here; tests that check it call the readers directly.
  if (request) {
    Result<RequestFrame> r = co_await ReadRequestFrame(s);
    if (!r) co_return r.error();
    co_return std::move(r->payload);
  }
  Result<ResponseFrame> r = co_await ReadResponseFrame(s);
  if (!r) co_return r.error();
  co_return std::move(r->payload);
}

// Two connected local sockets on one loop. The loop is declared before the sockets, so it is
// destroyed after them; swapping the members would leave the sockets with a dead context.
struct LocalPair : ::testing::Test {
  asio::io_context io;
  local::socket a{io}, b{io};

  void SetUp() override {
    std::error_code ec;
    asio::local::connect_pair(a, b, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Bytes waiting unread on b.
  Bytes drainB(size_t n) {
    Bytes got(n);
    std::error_code ec;
    // This read blocks until n bytes have come or the stream has ended. Ask for no more than was
    // sent unless the peer has shut down its sending side, otherwise the test hangs outside the
    // reach of the loop's time limit.
    size_t k = asio::read(b, asio::buffer(got), ec);
    got.resize(k);
    return got;
  }
};

// A real TCP connection over loopback, needed where the socket type or TCP options matter. As in
// the local fixture, the loop has to be declared ahead of its sockets.
struct TcpPair : ::testing::Test {
  asio::io_context io;
  tcp::socket a{io}, b{io};

  void SetUp() override {
    std::error_code ec;
    tcp::acceptor acc(io);
    acc.open(tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Port 0 lets the system pick a free port, which is then read back from the acceptor. Parallel
    // test runs therefore do not compete for a fixed one.
    acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    ASSERT_FALSE(ec) << ec.message();
    acc.listen(4, ec);
    ASSERT_FALSE(ec) << ec.message();
    const tcp::endpoint ep = acc.local_endpoint(ec);
    ASSERT_FALSE(ec) << ec.message();
    // A blocking connect before the accept works on a single thread because the kernel completes
    // the handshake for a listening socket and queues the connection until accept takes it.
    a.connect(ep, ec);
    ASSERT_FALSE(ec) << ec.message();
    acc.accept(b, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
};

// ---- round trips and wire bytes ----

TEST_F(LocalPair, RoundTripBothFrameKinds) {
  struct Case {
    uint32_t id;
    size_t n;
  };
  // Sizes around the reader's buffer steps and at the frame limit.
  const Case cases[] = {{0, 0},          {0xFFFFFFFF, 1},    {7, 65535},          {8, 65536},
                        {9, 65537},      {10, 300000},       {11, kMaxFramePayload}};
  for (const Case& c : cases) {
    SCOPED_TRACE("id=" + std::to_string(c.id) + " n=" + std::to_string(c.n));
    const Bytes payload = pattern(c.n, uint8_t(c.n));
    // The writer scrambles the payload on its way out. Comparing with this copy afterwards shows
    // that it did so in its own buffer and left the caller's bytes alone.
    const Bytes before = payload;

    std::optional<Error> wrote;
    std::optional<Result<RequestFrame>> req;
    spawnInto(io, WriteRequestFrame(a, c.id, payload), wrote);
    // Writer and reader have to be on the loop together. A large frame may not fit into the
    // socket's buffers, and then the writer waits until the reader has made room.
    spawnInto(io, ReadRequestFrame(b), req);
    runBounded(io);
    ASSERT_TRUE(wrote && req);
    ASSERT_FALSE(*wrote) << wrote->message();
    ASSERT_TRUE(req->ok()) << req->error().message();
    EXPECT_EQ((*req)->requestID, c.id);
    EXPECT_EQ((*req)->reserved, 0u);
    EXPECT_TRUE((*req)->payload == payload);
    EXPECT_TRUE(payload == before);

    std::optional<Error> wroteResp;
    std::optional<Result<ResponseFrame>> resp;
    spawnInto(io, WriteResponseFrame(b, c.id, payload), wroteResp);
    spawnInto(io, ReadResponseFrame(a), resp);
    runBounded(io);
    ASSERT_TRUE(wroteResp && resp);
    ASSERT_FALSE(*wroteResp) << wroteResp->message();
    ASSERT_TRUE(resp->ok()) << resp->error().message();
    EXPECT_EQ((*resp)->requestID, c.id);
    EXPECT_TRUE((*resp)->payload == payload);
    EXPECT_TRUE(payload == before);
  }
}

TEST_F(LocalPair, HeadersPlainPayloadScrambledOnTheWire) {
  const Bytes payload = pattern(100);
  std::optional<Error> w1, w2;
  spawnInto(io, WriteRequestFrame(a, 0x01020304, payload), w1);
  spawnInto(io, WriteResponseFrame(a, 0xA0B0C0D0, payload), w2);
  runBounded(io);
  ASSERT_TRUE(w1 && w2);
  ASSERT_FALSE(*w1);
  ASSERT_FALSE(*w2);
  // Expects 224 bytes: 14 + 100 for the request, then 10 + 100 for the response, in the order in
  // which the writers were spawned. Both ids consist of four different bytes, so a misplaced id
  // byte shows up.
  const Bytes want = concat(concat(requestHeader(0x01020304, 0, 100), scrambled(payload)),
                            concat(responseHeader(0xA0B0C0D0, 100), scrambled(payload)));
  EXPECT_EQ(drainB(want.size()), want);
}

TEST_F(LocalPair, ReservedWordIsReadAndIgnored) {
  const Bytes payload = pattern(5);
  std::optional<Error> fed;
  std::optional<Result<RequestFrame>> r1, r2;
  spawnInto(io,
            feed(a, concat(concat(requestHeader(1, 0xDEADBEEF, 5), scrambled(payload)),
                           concat(requestHeader(2, 0, 5), scrambled(payload))),
                 true),
            fed);
  spawnInto(io, ReadRequestFrame(b), r1);
  runBounded(io);
  // The second read starts after the first has finished. ReadRequestFrame takes exactly one
  // frame's bytes from the stream, so with no state in between the next call begins on a frame
  // boundary.
  spawnInto(io, ReadRequestFrame(b), r2);
  runBounded(io);
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(r1->ok() && r2->ok());
  EXPECT_EQ((*r1)->reserved, 0xDEADBEEFu);
  EXPECT_EQ((*r1)->payload, payload);
  EXPECT_EQ((*r2)->payload, payload);
  EXPECT_EQ((*r2)->requestID, 2u);
}

// ---- limits ----

TEST_F(LocalPair, WritersRefuseOversizedPayloadBeforeWriting) {
  // One byte over the limit is the smallest size that has to be refused, while the round-trip test
  // covers the limit itself.
  const Bytes tooBig(kMaxFramePayload + 1, 0x11);
  std::optional<Error> rq, rs, marker;
  spawnInto(io, WriteRequestFrame(a, 1, tooBig), rq);
  spawnInto(io, WriteResponseFrame(a, 1, tooBig), rs);
  runBounded(io);
  ASSERT_TRUE(rq && rs);
  EXPECT_EQ(rq->message(), "request frame payload too large");
  EXPECT_EQ(rs->message(), "response frame payload too large");
  // The first byte the peer sees is the marker written afterwards.
  spawnInto(io, feed(a, Bytes{0xEE}, true), marker);
  runBounded(io);
  // Two bytes are requested but one is expected. The marker's sender has shut down its side, so
  // the read ends there and the buffer shrinks to one byte; any frame byte written earlier would
  // come out first.
  EXPECT_EQ(drainB(2), Bytes{0xEE});
}

TEST_F(LocalPair, ReadersRefuseBadHeaderBeforeReadingPayload) {
  const Bytes trailer = {'t', 'r', 'a', 'i', 'l'};
  struct Case {
    const char* name;
    bool request;
    Bytes header;
    const char* err;
  };
  const Case cases[] = {
      {"request magic", true, requestHeader(1, 0, 5, 'O', 'K'), "bad request magic"},
      {"request length", true, requestHeader(1, 0, kMaxFramePayload + 1),
       "handshake payload too large"},
      {"response magic", false, requestHeader(1, 0, 0), "bad response magic: \"UP\""},
      {"response length", false, responseHeader(1, kMaxFramePayload + 1),
       "handshake response too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The response reader takes only 10 bytes of a 14-byte request header.
    const size_t headerUsed = c.request ? kRequestHeaderSize : kResponseHeaderSize;
    // For the bad response magic this leaves 14 - 10 = 4 header bytes, and with the trailer 9
    // bytes must still be in the socket. In the other cases nothing is left of the header, and the
    // 5 trailer bytes alone show that the reader stopped in time.
    const Bytes rest(c.header.begin() + headerUsed, c.header.end());
    std::optional<Error> fed;
    spawnInto(io, feed(a, concat(c.header, trailer), false), fed);
    std::optional<Result<Bytes>> r;
    spawnInto(io, readFrameOf(b, c.request), r);
    runBounded(io);
    ASSERT_TRUE(r);
    const Error err = r->error();
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(drainB(rest.size() + trailer.size()), concat(rest, trailer));
  }
}

// ---- end of stream at every position ----

TEST_F(LocalPair, EndOfStreamVersusUnexpectedEOF) {
  enum Want { kOK, kEOF, kUnexpected };
  struct Case {
    const char* name;
    bool request;
    Bytes tail;  // after one complete frame, then the stream ends
    Want want;
  };
  const Bytes reqHdr10 = requestHeader(3, 0, 10), respHdr10 = responseHeader(3, 10);
  // 200000 bytes arrive in steps that end at 65536, 131072 and 200000. Ending the stream exactly
  // on a step means the next readFull call has received nothing itself, so just its `before`
  // argument tells it that the payload had begun. Without that the cut would pass for an ordinary
  // end of stream.
  const Bytes reqHdr200k = requestHeader(3, 0, 200000), respHdr200k = responseHeader(3, 200000);
  // The "after header" cases expect the plain end of stream although a header was read. The
  // payload counts as a logical read of its own, which begins with `before` at 0, so an end ahead
  // of its first byte is not "unexpected".
  const Case cases[] = {
      {"request: between frames", true, {}, kEOF},
      {"request: inside header", true, Bytes(reqHdr10.begin(), reqHdr10.begin() + 5), kUnexpected},
      {"request: after header", true, reqHdr10, kEOF},
      {"request: inside payload", true, concat(reqHdr10, Bytes(3, 1)), kUnexpected},
      {"request: at a buffer step inside payload", true, concat(reqHdr200k, Bytes(65536, 1)),
       kUnexpected},
      {"request: complete", true, concat(reqHdr10, Bytes(10, 1)), kOK},
      {"response: between frames", false, {}, kEOF},
      {"response: inside header", false, Bytes(respHdr10.begin(), respHdr10.begin() + 9),
       kUnexpected},
      {"response: after header", false, respHdr10, kEOF},
      {"response: inside payload", false, concat(respHdr10, Bytes(9, 1)), kUnexpected},
      {"response: at a buffer step inside payload", false, concat(respHdr200k, Bytes(131072, 1)),
       kUnexpected},
      {"response: complete", false, concat(respHdr10, Bytes(10, 1)), kOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, because feeding a case shuts down the sending side for good.
    local::socket x(io), y(io);
    std::error_code ec;
    asio::local::connect_pair(x, y, ec);
    ASSERT_FALSE(ec);
    const Bytes first =
        c.request ? requestHeader(9, 0, 0) : responseHeader(9, 0);  // an empty frame
    std::optional<Error> fed;
    spawnInto(io, feed(x, concat(first, c.tail), true), fed);
    std::optional<Result<Bytes>> r1, r2;
    spawnInto(io, readFrameOf(y, c.request), r1);
    runBounded(io);
    ASSERT_TRUE(r1);
    ASSERT_TRUE(r1->ok()) << r1->error().message();
    // With a length of 0 the payload loop does not run at all, so an empty frame completes without
    // another read from the stream.
    EXPECT_TRUE((*r1)->empty());
    spawnInto(io, readFrameOf(y, c.request), r2);
    runBounded(io);
    ASSERT_TRUE(r2);
    const Error err = r2->error();
    switch (c.want) {
      case kOK:
        EXPECT_FALSE(err) << err.message();
        break;
      case kEOF:
        EXPECT_TRUE(err.is(ErrKind::EndOfStream)) << err.message();
        break;
      case kUnexpected:
        EXPECT_EQ(err.message(), "unexpected EOF");
        EXPECT_FALSE(err.is(ErrKind::EndOfStream));
        break;
    }
  }
}

TEST_F(LocalPair, AnnouncedPayloadIsNotAllocatedBeforeItArrives) {
#if !VX_TRACK_ALLOC
  GTEST_SKIP() << "allocation probe is off under sanitizers";
#else
  for (bool request : {true, false}) {
    SCOPED_TRACE(request ? "request" : "response");
    local::socket x(io), y(io);
    std::error_code ec;
    asio::local::connect_pair(x, y, ec);
    ASSERT_FALSE(ec);
    const Bytes hdr = request ? requestHeader(1, 0, kMaxFramePayload)
                              : responseHeader(1, kMaxFramePayload);
    std::optional<Error> fed;
    spawnInto(io, feed(x, concat(hdr, Bytes(1000, 7)), true), fed);
    std::optional<Result<Bytes>> r;
    // Reset after the feeder has been set up and right before the reader is spawned, so that the
    // mark covers the read and not the preparation.
    gLargestAlloc = 0;
    spawnInto(io, readFrameOf(y, request), r);
    runBounded(io);
    ASSERT_TRUE(r);
    const Error err = r->error();
    EXPECT_EQ(err.message(), "unexpected EOF");
    // The 1000 bytes end within the first buffer step, so the payload buffer stays at 64 KiB. The
    // bound of 256 KiB leaves room for unrelated allocations and still catches a buffer of the
    // announced size.
    EXPECT_LT(gLargestAlloc.load(), size_t(256 * 1024));
  }
#endif
}

// ---- a scripted stream: exact control over what each read and write reports ----

using vx::testing::ScriptedStream;

TEST(ScriptedStream, ReadOutcomes) {
  const Bytes payload = pattern(20);
  const Bytes frame = concat(requestHeader(5, 0, 20), scrambled(payload));
  const std::error_code reset = asio::error::connection_reset;
  const std::error_code aborted = asio::error::operation_aborted;
  auto oneByteChunks = [&] {
    std::deque<ScriptedStream::Chunk> d;
    for (uint8_t b : frame) d.push_back({{b}, {}});
    return d;
  };
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Chunk> script;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"one byte per read", oneByteChunks(), ""},
      {"last bytes arrive with end of stream", {{frame, asio::error::eof}}, ""},
      {"last bytes arrive with a reset", {{frame, reset}}, ""},
      {"reset inside header", {{Bytes(frame.begin(), frame.begin() + 4), reset}},
       reset.message()},
      {"cancelled inside payload", {{Bytes(frame.begin(), frame.begin() + 20), aborted}},
       aborted.message()},
      {"empty read before anything", {{{}, {}}}, "EOF"},
      {"empty read inside payload", {{Bytes(frame.begin(), frame.begin() + 16), {}}, {{}, {}}},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream s(io);
    s.reads = c.script;
    std::optional<Result<RequestFrame>> r;
    spawnInto(io, ReadRequestFrame(s), r);
    runBounded(io);
    ASSERT_TRUE(r);
    if (c.err.empty()) {
      ASSERT_TRUE(r->ok()) << r->error().message();
      EXPECT_EQ((*r)->requestID, 5u);
      EXPECT_EQ((*r)->payload, payload);
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().message(), c.err);
    }
    EXPECT_LE(s.readCalls, int(frame.size()) + 1);
  }
}

TEST(ScriptedStream, WriteAll) {
  const Bytes data = pattern(20);
  {
    SCOPED_TRACE("short writes are continued");
    asio::io_context io;
    ScriptedStream s(io);
    s.writeChunk = 3;
    std::optional<Error> e;
    spawnInto(io, writeAll(s, data), e);
    runBounded(io);
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e) << e->message();
    EXPECT_EQ(s.written, data);
    EXPECT_EQ(s.writeCalls, 7);
  }
  {
    SCOPED_TRACE("a failure returns at once, what was written stays");
    asio::io_context io;
    ScriptedStream s(io);
    s.writeChunk = 5;
    s.failAt = 10;
    std::optional<Error> e;
    spawnInto(io, writeAll(s, data), e);
    runBounded(io);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), std::error_code(asio::error::broken_pipe).message());
    EXPECT_EQ(s.written, Bytes(data.begin(), data.begin() + 10));
    EXPECT_EQ(s.writeCalls, 3);
  }
  {
    SCOPED_TRACE("a write that makes no progress ends the loop");
    asio::io_context io;
    ScriptedStream s(io);
    s.stallWrites = true;
    std::optional<Error> e;
    spawnInto(io, writeAll(s, data), e);
    runBounded(io);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e);
    EXPECT_EQ(s.writeCalls, 1);
  }
  {
    SCOPED_TRACE("an empty range writes nothing");
    asio::io_context io;
    ScriptedStream s(io);
    std::optional<Error> e;
    const Bytes none;
    spawnInto(io, writeAll(s, none), e);
    runBounded(io);
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    EXPECT_EQ(s.writeCalls, 0);
  }
}

// ---- TuneTCP ----

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST_F(TcpPair, TuneTCPSetsNoDelayAndKeepAlive) {
  const int fd = a.native_handle();
  // Makes sure that the option is off beforehand, so that finding it on later is the work of
  // TuneTCP and not a system default.
  ASSERT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  TuneTCP(a);
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
}

// The bytes a socket holds that TCP has not sent yet, as the kernel counts them.
int unsentBytes(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// Fills a socket whose peer does not read, in small non-blocking writes, until the
// socket takes no more; the unsent bytes then.
int fillUntilFull(int fd) {
  const Bytes chunk(4096, 0x5A);
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) break;
  }
  return unsentBytes(fd);
}

TEST_F(TcpPair, LaneSocketKeepsItsUnsentBytesSmallAndNamesItsCongestionControl) {
  const int fd = a.native_handle();
  const std::string system = SocketCongestion(fd);
  EXPECT_FALSE(system.empty());
  ASSERT_TRUE(TuneLaneSocket(fd, {.unsentLowWater = 16384, .congestion = "reno"}));
  EXPECT_EQ(SocketUnsentLowWater(fd), 16384);
  EXPECT_EQ(SocketCongestion(fd), "reno");
  // A name the system does not know fails and leaves the one set.
  EXPECT_FALSE(TuneLaneSocket(fd, {.congestion = "no-such-control"}));
  EXPECT_EQ(SocketCongestion(fd), "reno");
  EXPECT_TRUE(TuneLaneSocket(fd, {}));  // nothing asked, nothing changed
  EXPECT_EQ(SocketUnsentLowWater(fd), 16384);

  // An emulator (qemu-user) may not pass the ioctl that counts unsent bytes on.
  if (unsentBytes(fd) < 0) GTEST_SKIP() << "the unsent bytes cannot be read here";
  // With the peer not reading, the tuned socket stops taking bytes once its limit is
  // unsent, give or take the segment being filled (the kernel looks at the limit before it
  // starts a new one, of up to 64 KiB); the untuned one (b, writing the other way) takes
  // far more.
  const int tuned = fillUntilFull(fd);
  const int untuned = fillUntilFull(b.native_handle());
  const int most = 16384 + 65536 + 4096;
  EXPECT_GE(tuned, 0);
  EXPECT_LE(tuned, most);
  EXPECT_GT(untuned, 2 * most) << "tuned " << tuned;
}

TEST(TuneTCP, TCPSocketOnAStrandIsTunedToo) {
  asio::io_context io;
  // The executor is part of the socket's type, so this is a different type from tcp::socket and
  // TuneTCP has to be instantiated for it separately. An open socket suffices, since the options
  // can be set without a connection.
  asio::basic_stream_socket<tcp, asio::strand<asio::io_context::executor_type>> s(
      asio::make_strand(io));
  std::error_code ec;
  s.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  TuneTCP(s);
  EXPECT_NE(intOption(s.native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(TuneTCP, ClosedTCPSocketIsHarmless) {
  asio::io_context io;
  tcp::socket s(io);
  TuneTCP(s);
  EXPECT_FALSE(s.is_open());
}

TEST_F(LocalPair, TuneTCPLeavesOtherSocketsAlone) {
  // Compares with the value found beforehand instead of assuming a default. The frame sent
  // afterwards shows that the socket still works after the call.
  const int before = intOption(a.native_handle(), SOL_SOCKET, SO_KEEPALIVE);
  TuneTCP(a);
  EXPECT_EQ(intOption(a.native_handle(), SOL_SOCKET, SO_KEEPALIVE), before);
  const Bytes payload = {1, 2, 3};
  std::optional<Error> w;
  std::optional<Result<RequestFrame>> r;
  spawnInto(io, WriteRequestFrame(a, 4, payload), w);
  spawnInto(io, ReadRequestFrame(b), r);
  runBounded(io);
  ASSERT_TRUE(w && r);
  ASSERT_TRUE(r->ok());
  EXPECT_EQ((*r)->payload, (Bytes{1, 2, 3}));
}

// ---- Deadline ----

using TcpDeadline = Deadline<tcp::socket>;

asio::awaitable<Error> readUnder(tcp::socket& s, TcpDeadline& dl) {
  // An expired deadline shows up as an error of the pending read. The deadline is then asked to
  // turn that error into a timeout, so a test sees "i/o timeout" instead of a cancellation.
  Result<RequestFrame> r = co_await ReadRequestFrame(s);
  co_return r.ok() ? Error() : dl.timeoutIfExpired(r.error());
}

const Bytes kSmallFrame = concat(requestHeader(1, 0, 3), scrambled(Bytes{1, 2, 3}));

TEST_F(TcpPair, DeadlinePassesOnSilentPeer) {
  TcpDeadline dl(b);
  // Taken before the deadline is armed: the 50 ms count from the arming, and a clock read
  // after it could see the timer fire a little less than 50 ms later.
  const auto t0 = Clock::now();
  dl.expiresAfter(50ms);
  std::optional<Error> r;
  spawnInto(io, readUnder(b, dl), r);
  runUntil(io, r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(dl.expired());
  EXPECT_EQ(r->message(), "i/o timeout");
  EXPECT_TRUE(r->is(ErrKind::Timeout));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TcpPair, DeadlineDataBeforeDeadline) {
  TcpDeadline dl(b);
  dl.expiresAfter(3s);
  std::optional<Error> fed, r;
  spawnInto(io, feed(a, kSmallFrame, false, 10ms), fed);
  spawnInto(io, readUnder(b, dl), r);
  // The limit of 2s lies below the 3s deadline, so a result can come from the data alone. The 10ms
  // delay of the feeder lets the read start waiting first.
  runUntil(io, r, 2s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << r->message();
  EXPECT_FALSE(dl.expired());
}

asio::awaitable<Error> echoServer(tcp::socket& s, TcpDeadline& dl, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Armed once per round, so the 2s cover waiting for the request as well as writing the
    // response. The next round replaces whatever time is left.
    dl.expiresAfter(2s);
    Result<RequestFrame> req = co_await ReadRequestFrame(s);
    if (!req) co_return dl.timeoutIfExpired(req.error());
    if (Error e = co_await WriteResponseFrame(s, req->requestID, req->payload)) co_return e;
  }
  co_return Error();
}

asio::awaitable<Error> echoClient(tcp::socket& s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The payload byte wraps, so round 256 sends 0 again. The full round number travels in the id,
    // and checking both tells an answer of an earlier round from the right one.
    const Bytes payload = {uint8_t(i)};
    if (Error e = co_await WriteRequestFrame(s, uint32_t(i), payload)) co_return e;
    Result<ResponseFrame> resp = co_await ReadResponseFrame(s);
    if (!resp) co_return resp.error();
    if (resp->requestID != uint32_t(i) || resp->payload != payload) {
      co_return Error::make("response does not match its request");
    }
  }
  co_return Error();
}

// The server's pattern: re-arm after every response, many times, no stray cancellation.
TEST_F(TcpPair, DeadlineRearmedAfterEveryResponse) {
  constexpr int kRounds = 300;
  TcpDeadline dl(b);
  std::optional<Error> s, c;
  spawnInto(io, echoServer(b, dl, kRounds), s);
  spawnInto(io, echoClient(a, kRounds), c);
  runUntil(io, s);
  // The server finishes with its last write, possibly before the client has read that response.
  // The second run gives the client the time to do so and returns at once if it is done.
  runUntil(io, c);
  ASSERT_TRUE(s && c);
  EXPECT_FALSE(*s) << s->message();
  EXPECT_FALSE(*c) << c->message();
  EXPECT_FALSE(dl.expired());
}

TEST_F(TcpPair, DeadlinePushedBackIsNotCancelledAtTheOldTime) {
  TcpDeadline dl(b);
  dl.expiresAfter(20ms);
  dl.expiresAfter(5s);
  std::optional<Error> fed, r;
  // The data arrives at 150ms, well past the old 20ms and well before the new 5s. If the first
  // timer were still in force, the read would end in an error before it.
  spawnInto(io, feed(a, kSmallFrame, false, 150ms), fed);
  spawnInto(io, readUnder(b, dl), r);
  runUntil(io, r, 3s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << r->message();
  EXPECT_FALSE(dl.expired());
}

TEST_F(TcpPair, DeadlinePulledInFiresAtTheNewTime) {
  TcpDeadline dl(b);
  dl.expiresAfter(60s);
  dl.expiresAfter(30ms);
  const auto t0 = Clock::now();
  std::optional<Error> r;
  spawnInto(io, readUnder(b, dl), r);
  // 5s is far below the original 60s, so the read can end in time just if the earlier deadline
  // took effect.
  runUntil(io, r, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "i/o timeout");
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(TcpPair, DeadlineClearedDoesNotFire) {
  TcpDeadline dl(b);
  dl.expiresAfter(20ms);
  dl.clear();
  std::optional<Error> fed, r;
  spawnInto(io, feed(a, kSmallFrame, false, 150ms), fed);
  spawnInto(io, readUnder(b, dl), r);
  runUntil(io, r, 3s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << r->message();
  EXPECT_FALSE(dl.expired());
}

// An operation started after the timer fired, before the caller looked, must not hang.
TEST_F(TcpPair, DeadlinePassedBeforeTheOperationStarted) {
  TcpDeadline dl(b);
  dl.expiresAfter(10ms);
  std::optional<Error> slept;
  // Sleeping 60ms lets the 10ms deadline pass while the socket has no read pending, so there is
  // nothing to cancel at that moment. The read started afterwards must nevertheless end with the
  // timeout.
  spawnInto(io, sleepFor(io.get_executor(), 60ms), slept);
  runUntil(io, slept, 1s);
  ASSERT_TRUE(slept);
  EXPECT_TRUE(dl.expired());
  std::optional<Error> r;
  spawnInto(io, readUnder(b, dl), r);
  runUntil(io, r, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "i/o timeout");

  // Re-arming makes the socket usable again.
  dl.expiresAfter(3s);
  EXPECT_FALSE(dl.expired());
  std::optional<Error> fed, r2;
  spawnInto(io, feed(a, kSmallFrame, false, 50ms), fed);
  spawnInto(io, readUnder(b, dl), r2);
  runUntil(io, r2, 2s);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2) << r2->message();
}

TEST_F(TcpPair, DeadlineDestroyedWhileArmedLeavesSocketAlone) {
  {
    TcpDeadline dl(b);
    dl.expiresAfter(10ms);
  }
  TcpDeadline other(b);  // only to use its error mapping
  std::optional<Error> fed, r;
  // The data comes 90ms after the time at which the destroyed deadline would have fired. A timer
  // that survived its owner would cancel the waiting read, and the result would be an error
  // instead of a frame.
  spawnInto(io, feed(a, kSmallFrame, false, 100ms), fed);
  spawnInto(io, readUnder(b, other), r);
  runUntil(io, r, 3s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << r->message();
}

// The same mapping as readUnder, but generic over the socket, because the type of a Deadline
// depends on the socket type and a strand socket has its own.
template <class Socket>
asio::awaitable<Error> readUnderOn(Socket& s, Deadline<Socket>& dl) {
  Result<RequestFrame> r = co_await ReadRequestFrame(s);
  co_return r.ok() ? Error() : dl.timeoutIfExpired(r.error());
}

TEST_F(TcpPair, DeadlineOnAStrandSocket) {
  using StrandSocket = asio::basic_stream_socket<tcp, asio::strand<asio::any_io_executor>>;
  StrandSocket s(asio::make_strand(io.get_executor()));
  std::error_code ec;
  // release gives up the descriptor without closing it, so the connected socket can be taken over
  // by one that runs on a strand. From here on b no longer owns a connection.
  const int fd = b.release(ec);
  ASSERT_FALSE(ec) << ec.message();
  s.assign(tcp::v4(), fd, ec);
  ASSERT_FALSE(ec) << ec.message();
  Deadline<StrandSocket> dl(s);
  dl.expiresAfter(30ms);
  std::optional<Error> r;
  // Spawned on the socket's own executor, which is the strand. spawnInto would start the coroutine
  // on the bare loop and so miss the arrangement under test.
  asio::co_spawn(s.get_executor(), storeInto(readUnderOn(s, dl), &r), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  runUntil(io, r, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message(), "i/o timeout");
}

// ---- FrameReader: one connection's frames with what arrived beyond them kept ----

Bytes requestFrame(uint32_t id, const Bytes& payload) {
  return concat(requestHeader(id, 0, uint32_t(payload.size())), scrambled(payload));
}
Bytes responseFrame(uint32_t id, const Bytes& payload) {
  return concat(responseHeader(id, uint32_t(payload.size())), scrambled(payload));
}

// Request frames read with one reader until one fails; returns the frames and that failure.
struct ReadAll {
  std::vector<RequestFrame> frames;
  std::vector<size_t> bufferedAfter;  // reader.buffered() after each frame
  Error end;
};
template <class Stream>
asio::awaitable<ReadAll> readAllRequests(Stream& s, FrameReader& reader, size_t most = 100) {
  ReadAll out;
  // Ends at the first failure or after `most` frames; in the latter case `end` stays empty. The
  // buffered count is taken right after each success, so bufferedAfter and frames have the same
  // length and matching indexes.
  for (size_t i = 0; i < most; ++i) {
    Result<RequestFrame> r = co_await reader.readRequest(s);
    if (!r) {
      out.end = r.error();
      break;
    }
    out.frames.push_back(std::move(r).value());
    out.bufferedAfter.push_back(reader.buffered());
  }
  co_return out;
}

// The same byte stream cut into writes in different ways, over a socket: every frame
// comes out once, in order, and the stream's end is classified as by the free readers.
TEST(FrameReaderSocket, FramesSurviveEveryWayOfCuttingTheStream) {
  // The four frames end at offsets 17, 31, 1345 and 71359. The last payload exceeds 65536 bytes
  // and therefore needs a second growth step, and the empty second frame puts two headers directly
  // after each other.
  const Bytes p1 = pattern(3, 1), p2 = pattern(1300, 2), p3 = pattern(70000, 3);
  const Bytes stream = concat(concat(concat(requestFrame(1, p1), requestFrame(2, {})),
                                     requestFrame(3, p2)),
                              requestFrame(4, p3));
  enum Want { kEOF, kUnexpected };
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // write boundaries; the rest goes in a last write
    Bytes tail;                // after the four frames, then the stream ends
    Want want;
  };
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < 2000; ++i) everyByte.push_back(i);
  // 14 and 45 are the ends of the first and third headers, and 17, 31 and 1345 are the ends of
  // frames. The other cuts lie one byte into a header or one byte before its end.
  std::vector<size_t> headerSplits = {1, 13, 14, 17, 18, 31, 32, 45, 1345, 1346};
  const Case cases[] = {
      {"all frames in one write", {}, {}, kEOF},
      {"byte by byte through the small frames", everyByte, {}, kEOF},
      {"cut inside and between headers", headerSplits, {}, kEOF},
      {"ends inside the next header", {}, Bytes{'U', 'P', 0}, kUnexpected},
      {"ends after the next header", {}, requestHeader(5, 0, 9), kEOF},
      {"ends inside the next payload", {}, concat(requestHeader(5, 0, 9), Bytes(4, 1)),
       kUnexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    local::socket x(io), y(io);
    std::error_code ec;
    asio::local::connect_pair(x, y, ec);
    ASSERT_FALSE(ec);
    const Bytes all = concat(stream, c.tail);
    // Each piece in a write of its own, a moment apart, so the reader sees the cuts.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          size_t at = 0;
          std::vector<size_t> cuts = c.cuts;
          cuts.push_back(all.size());
          for (size_t cut : cuts) {
            const Bytes piece(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(cut));
            at = cut;
            if (co_await writeAll(x, piece)) co_return;
            // Even a wait of 0ms goes through the loop, which gives the reader a turn between two
            // pieces. Without it the writes could follow each other directly and merge in the
            // socket.
            if (!c.cuts.empty()) (void)co_await sleepFor(io.get_executor(), 0ms);
          }
          x.shutdown(asio::socket_base::shutdown_send, ec);
        },
        asio::detached);
    FrameReader reader;
    std::optional<ReadAll> got;
    spawnInto(io, readAllRequests(y, reader), got);
    runBounded(io);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->frames.size(), 4u) << got->end.message();
    // A null entry stands for the empty payload of the second frame.
    const Bytes* want[] = {&p1, nullptr, &p2, &p3};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got->frames[i].requestID, i + 1);
      EXPECT_TRUE(got->frames[i].payload == (want[i] ? *want[i] : Bytes{})) << "frame " << i + 1;
    }
    if (c.want == kEOF) {
      EXPECT_TRUE(got->end.is(ErrKind::EndOfStream)) << got->end.message();
    } else {
      EXPECT_EQ(got->end.message(), "unexpected EOF");
    }
    EXPECT_EQ(reader.buffered(), 0u);  // a failure drops what was kept
  }
}

// A peer that sends the next frame early: the reader takes both in one receive, returns the
// first and serves the second from what it kept, without asking the socket again.
TEST(FrameReaderSocket, TwoFramesInOneReceiveAndTheSecondIsKept) {
  asio::io_context io;
  local::socket x(io), y(io);
  std::error_code ec;
  asio::local::connect_pair(x, y, ec);
  ASSERT_FALSE(ec);
  const Bytes p1 = pattern(20, 5), p2 = pattern(9000, 6);
  const Bytes second = responseFrame(8, p2);
  // Written synchronously before the reader starts, so all 9040 bytes are waiting in the socket
  // and the first receive can take both frames.
  ASSERT_EQ(asio::write(x, asio::buffer(concat(responseFrame(7, p1), second)), ec),
            kResponseHeaderSize * 2 + 9020);
  FrameReader reader;
  std::optional<Result<ResponseFrame>> r1, r2;
  spawnInto(io, reader.readResponse(y), r1);
  runBounded(io);
  ASSERT_TRUE(r1 && r1->ok()) << (r1 ? r1->error().message() : "not done");
  EXPECT_EQ((*r1)->requestID, 7u);
  EXPECT_EQ((*r1)->payload, p1);
  // The header and the 20 payload bytes of the first frame are used up, so 9040 - 30 = 9010 bytes
  // remain, which is the whole second frame. They have moved from the scratch into the reader by
  // now.
  EXPECT_EQ(reader.buffered(), second.size());
  EXPECT_EQ(y.available(ec), 0u);  // all of it left the socket with the first frame
  spawnInto(io, reader.readResponse(y), r2);
  runBounded(io);
  ASSERT_TRUE(r2 && r2->ok()) << (r2 ? r2->error().message() : "not done");
  EXPECT_EQ((*r2)->requestID, 8u);
  EXPECT_TRUE((*r2)->payload == p2);
  EXPECT_EQ(reader.buffered(), 0u);
}

// The scratch buffer is shared by every connection of a thread. Kept bytes must be the
// reader's own by the time it returns: another connection's receive in between must not
// change them.
TEST(FrameReaderSocket, KeptBytesSurviveAnotherConnectionsRead) {
  asio::io_context io;
  local::socket ax(io), ay(io), bx(io), by(io);
  std::error_code ec;
  asio::local::connect_pair(ax, ay, ec);
  ASSERT_FALSE(ec);
  asio::local::connect_pair(bx, by, ec);
  ASSERT_FALSE(ec);
  const Bytes a1 = pattern(10, 1), a2 = pattern(5000, 2), b1 = pattern(6000, 3);
  asio::write(ax, asio::buffer(concat(requestFrame(1, a1), requestFrame(2, a2))), ec);
  asio::write(bx, asio::buffer(requestFrame(3, b1)), ec);
  FrameReader ra, rb;
  std::optional<Result<RequestFrame>> first, other, second;
  spawnInto(io, ra.readRequest(ay), first);
  runBounded(io);
  // This read runs on the same thread and so receives into the same scratch. Its 6000 payload
  // bytes overwrite the place where the 5014 bytes of frame 2 arrived, and the third read would
  // return them if `ra` had merely kept a pointer.
  spawnInto(io, rb.readRequest(by), other);
  runBounded(io);
  spawnInto(io, ra.readRequest(ay), second);
  runBounded(io);
  ASSERT_TRUE(first && other && second);
  ASSERT_TRUE(first->ok() && other->ok() && second->ok());
  EXPECT_EQ((*first)->payload, a1);
  EXPECT_TRUE((*other)->payload == b1);
  EXPECT_EQ((*second)->requestID, 2u);
  EXPECT_TRUE((*second)->payload == a2);
}

// Over a scripted stream, where each read's bytes are exact: what is kept across reads,
// how many reads a frame costs, and the end of the stream inside a kept frame.
TEST(FrameReaderStream, KeptBytesAndTheEndOfTheStream) {
  const Bytes p = pattern(20, 9);
  const Bytes f1 = requestFrame(1, p), f2 = requestFrame(2, p);
  const Bytes f2Header(f2.begin(), f2.begin() + kRequestHeaderSize);
  const std::error_code reset = asio::error::connection_reset;
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Chunk> script;
    size_t frames;                      // complete frames expected
    std::vector<size_t> bufferedAfter;  // reader.buffered() after each
    std::string end;                    // the failure that ends the reading
    int readCalls;                      // stream reads in all
  };
  const Case cases[] = {
      {"two frames in one read", {{concat(f1, f2), {}}}, 2, {f2.size(), 0}, "EOF", 2},
      {"a frame and a half, then the rest",
       {{concat(f1, Bytes(f2.begin(), f2.begin() + 20)), {}},
        {Bytes(f2.begin() + 20, f2.end()), {}}},
       2, {20, 0}, "EOF", 3},
      {"kept header, then the end: the payload read saw nothing",
       {{concat(f1, f2Header), {}}}, 1, {kRequestHeaderSize}, "EOF", 2},
      {"kept part of a payload, then the end",
       {{concat(f1, Bytes(f2.begin(), f2.begin() + 16)), {}}}, 1, {16}, "unexpected EOF", 2},
      {"kept part of a header, then a reset",
       {{concat(f1, Bytes(f2.begin(), f2.begin() + 3)), {}}, {{}, reset}}, 1, {3},
       reset.message(), 2},
      {"both frames arrive with the end", {{concat(f1, f2), asio::error::eof}}, 2,
       {f2.size(), 0}, "EOF", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream s(io);
    s.reads = c.script;
    FrameReader reader;
    std::optional<ReadAll> got;
    spawnInto(io, readAllRequests(s, reader), got);
    runBounded(io);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->frames.size(), c.frames) << got->end.message();
    for (size_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(got->frames[i].requestID, i + 1);
      EXPECT_EQ(got->frames[i].payload, p);
    }
    EXPECT_EQ(got->bufferedAfter, c.bufferedAfter);
    EXPECT_EQ(got->end.message(), c.end);
    EXPECT_EQ(got->end.is(ErrKind::EndOfStream), c.end == "EOF");
    EXPECT_EQ(s.readCalls, c.readCalls);
  }
}

TEST(FrameReaderStream, BadHeadersAreRefusedAsByTheFreeReaders) {
  struct Case {
    const char* name;
    bool request;
    Bytes bytes;
    std::string err;
  };
  const Case cases[] = {
      {"request magic", true, requestHeader(1, 0, 0, 'O', 'K'), "bad request magic"},
      {"request length", true, requestHeader(1, 0, kMaxFramePayload + 1),
       "handshake payload too large"},
      {"response magic", false, responseHeader(1, 0, 'U', 'P'), "bad response magic: \"UP\""},
      {"response length", false, responseHeader(1, kMaxFramePayload + 1),
       "handshake response too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream s(io);
    // The refused header comes with more bytes behind it, which are dropped with it.
    s.reads = {{concat(c.bytes, Bytes(40, 1)), {}}};
    FrameReader reader;
    std::optional<Error> err;
    auto one = [&]() -> asio::awaitable<Error> {
      if (c.request) {
        Result<RequestFrame> r = co_await reader.readRequest(s);
        co_return r ? Error() : r.error();
      }
      Result<ResponseFrame> r = co_await reader.readResponse(s);
      co_return r ? Error() : r.error();
    };
    spawnInto(io, one(), err);
    runBounded(io);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.err);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FrameReaderSocket, AnnouncedPayloadIsNotAllocatedBeforeItArrives) {
#if !VX_TRACK_ALLOC
  GTEST_SKIP() << "allocation probe is off under sanitizers";
#else
  asio::io_context io;
  local::socket x(io), y(io);
  std::error_code ec;
  asio::local::connect_pair(x, y, ec);
  ASSERT_FALSE(ec);
  // Data and end of stream are both in place before the reader starts, so no feeder coroutine adds
  // its allocations to the measurement.
  asio::write(x, asio::buffer(concat(requestHeader(1, 0, kMaxFramePayload), Bytes(1000, 7))), ec);
  x.shutdown(asio::socket_base::shutdown_send, ec);
  FrameReader reader;
  std::optional<Result<RequestFrame>> r;
  (void)frame_detail::readScratch();  // the thread's scratch is no frame's allocation
  gLargestAlloc = 0;
  spawnInto(io, reader.readRequest(y), r);
  runBounded(io);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().message(), "unexpected EOF");
  EXPECT_LT(gLargestAlloc.load(), size_t(256 * 1024));
#endif
}

// A frame that the socket cannot take at once: the writer's scratch is shared by the
// thread, so the unsent rest must be copied out before another frame reuses it.
TEST(FrameWriterSocket, AFrameThatWaitsForRoomIsNotChangedByTheNextWrite) {
  asio::io_context io;
  local::socket ax(io), ay(io), bx(io), by(io);
  std::error_code ec;
  asio::local::connect_pair(ax, ay, ec);
  ASSERT_FALSE(ec);
  asio::local::connect_pair(bx, by, ec);
  ASSERT_FALSE(ec);
  // Small buffers on a's side keep its frame of 60010 bytes from going out in one send, which
  // forces the path that copies the rest and waits. The other pair keeps its default sizes.
  ax.set_option(asio::socket_base::send_buffer_size(4096), ec);
  ay.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  const Bytes pa = pattern(60000, 1), pb = pattern(60000, 2);
  std::optional<Error> wa, wb;
  spawnInto(io, WriteResponseFrame(ax, 1, pa), wa);
  spawnInto(io, WriteResponseFrame(bx, 2, pb), wb);
  // Let both writes start before anyone reads, so a's rest waits while b's frame is built.
  for (int i = 0; i < 10; ++i) io.poll();
  EXPECT_FALSE(wa) << "a's frame fitted at once; the test proves nothing";
  std::optional<Result<ResponseFrame>> ra, rb;
  spawnInto(io, ReadResponseFrame(ay), ra);
  spawnInto(io, ReadResponseFrame(by), rb);
  runBounded(io);
  ASSERT_TRUE(wa && wb && ra && rb);
  EXPECT_FALSE(*wa) << wa->message();
  EXPECT_FALSE(*wb) << wb->message();
  ASSERT_TRUE(ra->ok() && rb->ok());
  // If a's rest had stayed in the shared scratch, the part sent after the wait would carry bytes
  // of b's frame. The two payloads use different seeds and differ at every index, so a single such
  // byte is noticed.
  EXPECT_TRUE((*ra)->payload == pa);
  EXPECT_TRUE((*rb)->payload == pb);
}

}  // namespace
}  // namespace vx::protocol
