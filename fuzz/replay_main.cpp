// A fuzz target without libFuzzer, for builds where libFuzzer is not to be had (the 32-bit
// ARM build, which runs under an emulator): every input of the corpus folders given, then a
// bounded number of mutations of each. The mutations come from a fixed seed, so a failure
// repeats on the next run; they favour what a 32-bit build could get wrong: 32-bit words
// around 2^31 and 2^32 and around the 2 MiB frame limit, in either byte order, cut inputs
// and grown ones. A failed property aborts as it does under libFuzzer; the input it failed
// on is written to the working folder first.
//
//   <target>_replay [--mutations=N] [--max-len=N] FOLDER_OR_FILE...
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Options {
  long mutations = 200;
  size_t maxLen = 4096;
  std::vector<std::string> paths;
};

// What runs now, for the report of a crash.
std::string currentName;
std::vector<uint8_t> currentInput;

void onCrash(int sig) {
  // Not async-signal-safe in general; the process is going down anyway and this is a test.
  const std::string file = "replay-crash-" + std::to_string(::getpid());
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(currentInput.data(), 1, currentInput.size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "replay: signal %d on %s (%zu bytes, written to %s)\n", sig,
               currentName.c_str(), currentInput.size(), file.c_str());
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// xorshift64*: small, and the same sequence on every target.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

constexpr uint32_t kEdges[] = {0u,          1u,          0x7FFFu,     0x8000u,
                               0xFFFFu,     0x10000u,    0x1FFFFFu,   0x200000u,
                               0x200001u,   0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                               0xFFFFFFFEu, 0xFFFFFFFFu};

void mutate(std::vector<uint8_t>& in, Rng& rng, size_t maxLen) {
  const size_t kinds = 6;
  switch (rng.below(kinds)) {
    case 0:  // one bit
      if (!in.empty()) in[rng.below(in.size())] ^= uint8_t(1u << rng.below(8));
      break;
    case 1: {  // an edge value as a 32-bit word, big- or little-endian
      if (in.size() < 4) break;
      const uint32_t v = kEdges[rng.below(std::size(kEdges))];
      const size_t at = rng.below(in.size() - 3);
      const bool big = rng.below(2) == 0;
      for (int i = 0; i < 4; ++i) in[at + i] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
      break;
    }
    case 2: {  // an edge value as a 16-bit word, big-endian (the messages' lengths)
      if (in.size() < 2) break;
      const uint32_t v = kEdges[rng.below(std::size(kEdges))];
      const size_t at = rng.below(in.size() - 1);
      in[at] = uint8_t(v >> 8);
      in[at + 1] = uint8_t(v);
      break;
    }
    case 3:  // cut
      if (!in.empty()) in.resize(rng.below(in.size()));
      break;
    case 4: {  // a piece of itself again, somewhere
      if (in.empty() || in.size() >= maxLen) break;
      const size_t from = rng.below(in.size());
      const size_t n = std::min(1 + rng.below(in.size() - from), maxLen - in.size());
      const std::vector<uint8_t> piece(in.begin() + from, in.begin() + from + n);
      in.insert(in.begin() + rng.below(in.size() + 1), piece.begin(), piece.end());
      break;
    }
    default:  // a byte of any value
      if (!in.empty()) in[rng.below(in.size())] = uint8_t(rng.next());
      break;
  }
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The files named, and those directly inside the folders named, in name order.
std::vector<std::string> inputs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) {
      out.push_back(p);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(p + "/" + e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    char* end = nullptr;
    if (a.rfind("--mutations=", 0) == 0) {
      o.mutations = std::strtol(a.c_str() + 12, &end, 10);
      if (*end != '\0' || o.mutations < 0) return false;
    } else if (a.rfind("--max-len=", 0) == 0) {
      const long n = std::strtol(a.c_str() + 10, &end, 10);
      if (*end != '\0' || n <= 0) return false;
      o.maxLen = static_cast<size_t>(n);
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else {
      o.paths.push_back(a);
    }
  }
  return !o.paths.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--mutations=N] [--max-len=N] FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onCrash);

  const std::vector<std::string> files = inputs(o.paths);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  uint64_t runs = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<uint8_t> seed;
    if (!readFile(files[f], seed)) {
      std::fprintf(stderr, "replay: cannot read %s\n", files[f].c_str());
      return 1;
    }
    currentName = files[f];
    currentInput = seed;
    LLVMFuzzerTestOneInput(currentInput.data(), currentInput.size());
    ++runs;
    Rng rng{0x9E3779B97F4A7C15ull ^ (uint64_t(f + 1) * 0xD1B54A32D192ED03ull)};
    for (long m = 0; m < o.mutations; ++m) {
      // A few steps at once now and then, from the seed each time: near the corpus input.
      currentInput = seed;
      const size_t steps = 1 + rng.below(4);
      for (size_t s = 0; s < steps; ++s) mutate(currentInput, rng, o.maxLen);
      currentName = files[f] + " mutation " + std::to_string(m);
      LLVMFuzzerTestOneInput(currentInput.data(), currentInput.size());
      ++runs;
    }
  }
  std::printf("replay: %zu inputs, %llu runs, no property violated\n", files.size(),
              static_cast<unsigned long long>(runs));
  return 0;
}
