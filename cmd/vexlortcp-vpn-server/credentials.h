// Who may open sessions: the secrets the server accepts, each with the client it belongs to
// (one unnamed secret from --token or --token-file, named ones from --tokens-file), and what
// each named client has done since the server started.
//
// Only digests of the secrets are kept (SHA-256): an OPEN's token is hashed once and compared
// with every entry, always all of them and each over its whole 32 bytes, so neither the
// outcome's timing nor the time taken tells which entry matched, or how long a secret is.
//
// Concurrency: a CredentialSet never changes once made; connections on every io thread read
// it on each OPEN. CredentialStore holds the current set under a mutex taken only to copy
// or swap the pointer; reload() (the signal watcher's, on SIGHUP) makes a new set and swaps
// it in. A ClientRecord is shared by the sets that keep its line and by its sessions; its
// flag and tallies are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/diagnostics.h"
#include "internal/common/error.h"

namespace vx::server {

// One client a credential belongs to. The unnamed credential's name is empty.
class ClientRecord {
 public:
  explicit ClientRecord(std::string n) : name(std::move(n)) {}
  const std::string name;

  bool named() const { return !name.empty(); }
  // Its line left the file (or its secret changed): its sessions end at their next request.
  bool revoked() const { return revoked_.load(std::memory_order_acquire); }
  // Whether its name stayed in the file with a new secret, rather than leaving it: the line
  // that ends its sessions says which.
  bool replaced() const { return replaced_.load(std::memory_order_acquire); }
  void revoke(bool replaced = false) {
    replaced_.store(replaced, std::memory_order_release);
    revoked_.store(true, std::memory_order_release);
  }

  // The client's sessions together: live now, opened since the start, their traffic.
  std::atomic<int64_t> sessions{0};
  std::atomic<uint64_t> opened{0};
  TrafficCounters traffic;

 private:
  std::atomic<bool> revoked_{false};
  std::atomic<bool> replaced_{false};
};

// A name as the file may give it: 1 to 64 of letters, digits and . _ @ + -, beginning with
// a letter or a digit, so that it stands in log lines, JSON and metric labels unquoted.
bool validClientName(std::string_view name);

// The most lines with a credential one file may hold, and its largest size.
inline constexpr size_t kMaxCredentials = 10000;
inline constexpr size_t kMaxTokensFileBytes = 1024 * 1024;

// One credential line of a tokens file: "NAME SECRET", separated by blanks or tabs. Blank
// lines and lines whose first character that is not a blank is '#' are comments.
struct CredentialLine {
  std::string name;
  std::string secret;
  int line = 0;  // 1-based
};
// The file's credentials, or what is wrong with it ("line 4: ..."); an error never shows a
// secret, nor a name that may be one.
Result<std::vector<CredentialLine>> parseTokensFile(std::string_view text);

using SecretDigest = std::array<uint8_t, 32>;
SecretDigest digestOf(std::string_view secret);

class CredentialSet {
 public:
  struct Entry {
    SecretDigest digest;
    std::shared_ptr<ClientRecord> client;
  };
  explicit CredentialSet(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The client whose secret this is, or null. Looks at every entry whatever the secret.
  std::shared_ptr<ClientRecord> match(std::string_view secret) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class CredentialStore {
 public:
  // The unnamed secret alone (may be empty: then there is none), as tests and a server
  // without --tokens-file have it.
  explicit CredentialStore(std::string_view unnamedSecret);
  // The unnamed secret (may be empty) and the named ones of `tokensFile`, read with the
  // checks of readPrivateFile. A file with no credential in it is an error.
  static Result<std::unique_ptr<CredentialStore>> open(std::string_view unnamedSecret,
                                                       std::string tokensFile);

  std::shared_ptr<ClientRecord> match(std::string_view secret) const;

  // What a re-read of the file changed. On failure (`error` set) the set in use stays.
  struct Reload {
    std::string error;
    std::vector<std::string> added;    // names new to the set
    std::vector<std::string> removed;  // names whose line is gone, or whose secret changed
    std::vector<std::string> changed;  // of those, the names that came back with a new secret
    size_t named = 0;                  // named credentials in use afterwards
  };
  // Re-reads the tokens file: the lines that stayed keep their client (and its sessions and
  // tallies), those removed or given a new secret are revoked. Nothing without a file.
  Reload reload();
  // The operator's line of a re-read that succeeded: "credentials re-read from FILE: N in
  // use; added: ...; removed: ...; given a new secret: ...", each name under one heading.
  std::string reloadLine(const Reload& r) const;

  bool hasFile() const { return !file_.empty(); }
  const std::string& file() const { return file_; }
  // The named clients in use, in the file's order (the unnamed one is not listed).
  std::vector<std::shared_ptr<ClientRecord>> namedClients() const;

 private:
  CredentialStore(std::shared_ptr<ClientRecord> unnamed, SecretDigest unnamedDigest,
                  std::string file);
  // The set for these lines, taking over the clients of `old` whose line is unchanged.
  Result<std::shared_ptr<const CredentialSet>> build(const std::vector<CredentialLine>& lines,
                                                     const CredentialSet* old) const;
  std::shared_ptr<const CredentialSet> current() const;

  const std::shared_ptr<ClientRecord> unnamed_;  // null: no unnamed secret
  const SecretDigest unnamedDigest_{};
  const std::string file_;
  mutable std::mutex mu_;
  std::shared_ptr<const CredentialSet> set_;  // guarded by mu_
};

}  // namespace vx::server
