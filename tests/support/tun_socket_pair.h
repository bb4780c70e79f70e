// A fake TUN descriptor for every level of test: a SOCK_SEQPACKET socketpair, which keeps
// one message as one packet in both directions as a TUN interface does. `client` is the end
// for the code under test (a TunFile, the server's TUN device, or a program started with
// --tun-fd); `peer` stays with the test, which writes the packets "from the network" into it
// and reads back what the code under test wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vx::testing {

class TunSocketPair {
 public:
  // Both ends close-on-exec: a program started with the client end keeps it open by name.
  TunSocketPair();
  ~TunSocketPair();  // closes the ends it still owns
  TunSocketPair(const TunSocketPair&) = delete;
  TunSocketPair& operator=(const TunSocketPair&) = delete;

  // -1 when the pair could not be made.
  int client = -1;
  int peer = -1;

  // The client end now belongs to whoever took it (code that closes it itself); `client`
  // keeps its number so the test can still look at it.
  int handOver();
  // Once a started program holds its own copy of the client end, ours would only hide its
  // closing.
  void closeClientEnd();
  // The test's end closed, as a TUN interface that went away.
  void closePeerEnd();

  // One packet into the peer end (to be read at the client end).
  bool send(const std::vector<uint8_t>& packet) const;
  // One packet the client end wrote, or nullopt when none comes within the limit. An end of
  // stream gives nullopt too; `eof` tells the two apart.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds limit,
                                              bool* eof = nullptr) const;

 private:
  bool ownsClient_ = true;
};

}  // namespace vx::testing
