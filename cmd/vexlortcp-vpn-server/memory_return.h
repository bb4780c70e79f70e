// Giving the memory of large request payloads back to the system. glibc keeps what a thread
// freed in its arena for the next allocation, so the megabytes that many large payloads
// held stay with the process after those connections end; a trim hands the free pages back.
// A trim walks every arena, so it runs at most once per kTrimEvery, after the free that
// asked for it (a post to the freeing connection's executor, which runs once the payload is
// gone); a request inside that time is served by one trim at its end.
//
// Concurrency: any thread may call returnFreedMemorySoon; an atomic clock reading and a
// flag decide who trims.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vx::server {

// Frees at least this large ask for a trim.
inline constexpr size_t kLargeFree = size_t{256} << 10;
inline constexpr auto kTrimEvery = std::chrono::seconds(1);

// `freed` bytes of a payload are about to be freed on `ex`'s thread.
void returnFreedMemorySoon(const asio::any_io_executor& ex, size_t freed);

// Trims done so far (for tests).
uint64_t memoryTrims();

}  // namespace vx::server
