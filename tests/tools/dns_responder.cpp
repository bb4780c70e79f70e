// A resolver for the namespace tests, as small as one can be: it answers every A query over
// UDP with one address and every other query with no records, and prints one line per
// query with where it came from (through the tunnel that is the server's NAT address).
//
//   dns_responder ADDRESS PORT ANSWER_IPV4 [SECONDS]
//
// Prints "LISTENING" once bound, then "query NAME type N from SOURCE" per query; ends after
// SECONDS (default 600) or at SIGTERM. Exits 2 on bad arguments, 1 when it cannot listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The question's name in dotted text, and the offset after the question; 0 when malformed.
size_t readQuestion(const unsigned char* p, size_t n, std::string* name, unsigned* type) {
  size_t at = 12;
  name->clear();
  while (at < n && p[at] != 0) {
    const size_t len = p[at];
    if (len > 63 || at + 1 + len > n) return 0;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(p + at + 1), len);
    at += 1 + len;
  }
  if (at + 5 > n) return 0;
  *type = static_cast<unsigned>(p[at + 1] << 8 | p[at + 2]);
  return at + 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dns_responder ADDRESS PORT ANSWER_IPV4 [SECONDS]\n");
    return 2;
  }
  in_addr answer{};
  if (inet_pton(AF_INET, argv[3], &answer) != 1) return 2;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 600;
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  int family = AF_INET;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, argv[1], &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    sslen = sizeof *s4;
  } else if (inet_pton(AF_INET6, argv[1], &s6->sin6_addr) == 1) {
    family = AF_INET6;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    sslen = sizeof *s6;
  } else {
    return 2;
  }
  const int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    std::perror("dns_responder: bind");
    return 1;
  }
  std::printf("LISTENING\n");
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) continue;
    std::string name;
    unsigned type = 0;
    const size_t end = readQuestion(q, static_cast<size_t>(n), &name, &type);
    if (end == 0) continue;
    char src[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, src, sizeof src);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, src, sizeof src);
    }
    std::printf("query %s type %u from %s\n", name.c_str(), type, src);
    std::fflush(stdout);
    unsigned char r[512];
    std::memcpy(r, q, end);
    r[2] = 0x81;  // a response, recursion desired
    r[3] = 0x80;  // recursion available, no error
    r[4] = 0, r[5] = 1;  // one question
    r[6] = 0, r[7] = type == 1 ? 1 : 0;
    std::memset(r + 8, 0, 4);
    size_t len = end;
    if (type == 1) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      std::memcpy(r + len, rr, sizeof rr);
      len += sizeof rr;
      std::memcpy(r + len, &answer, 4);
      len += 4;
    }
    sendto(s, r, len, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
  return 0;
}
