// Concurrency model: see credentials.h.
#include "cmd/vexlortcp-vpn-server/credentials.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "internal/common/token.h"

namespace vx::server {

namespace {

constexpr char kFlag[] = "--tokens-file";
// An OPEN's token length is a 16-bit field: a longer secret could never be presented.
constexpr size_t kMaxSecret = 65535;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    const size_t from = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

std::string at(int line) { return "line " + std::to_string(line) + ": "; }

// 1 when the two digests are equal, 0 otherwise, looking at every byte: four 64-bit words
// XORed and ORed together, with no branch on what they hold.
unsigned equalDigests(const SecretDigest& a, const SecretDigest& b) {
  uint64_t x[4], y[4];
  std::memcpy(x, a.data(), sizeof x);
  std::memcpy(y, b.data(), sizeof y);
  uint64_t diff = (x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]);
  // Keeps the compiler from turning the comparison into one that stops early.
  asm volatile("" : "+r"(diff));
  // 0 -> 1, anything else -> 0, without a branch.
  return static_cast<unsigned>(((diff | (0 - diff)) >> 63) ^ 1u);
}

}  // namespace

bool validClientName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
  });
}

Result<std::vector<CredentialLine>> parseTokensFile(std::string_view text) {
  std::vector<CredentialLine> out;
  std::map<std::string, int, std::less<>> names;
  std::map<SecretDigest, int> secrets;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string_view> w = words(line);
    // The words are not echoed: a line of one word may be a secret without its name.
    if (w.size() != 2) return Error::make(at(number) + "want NAME SECRET");
    if (!validClientName(w[0])) {
      return Error::make(at(number) +
                         "a name is 1-64 letters, digits and . _ @ + -, beginning with a letter "
                         "or a digit");
    }
    if (w[1].size() > kMaxSecret) return Error::make(at(number) + "a secret is at most 65535 bytes");
    const std::string name(w[0]);
    if (auto it = names.find(name); it != names.end()) {
      return Error::make(at(number) + "the name " + name + " is given on line " +
                         std::to_string(it->second) + " already");
    }
    const SecretDigest d = digestOf(w[1]);
    if (auto it = secrets.find(d); it != secrets.end()) {
      return Error::make(at(number) + "the same secret as on line " + std::to_string(it->second) +
                         ": every client needs a secret of its own");
    }
    if (out.size() >= kMaxCredentials) {
      return Error::make(at(number) + "more than " + std::to_string(kMaxCredentials) +
                         " credentials");
    }
    names.emplace(name, number);
    secrets.emplace(d, number);
    out.push_back({name, std::string(w[1]), number});
  }
  return out;
}

SecretDigest digestOf(std::string_view secret) {
  SecretDigest d{};
  unsigned int n = 0;
  // SHA-256 of a byte string cannot fail short of memory exhaustion; a zero digest then
  // matches no OPEN's (the token's own digest is made the same way and is never all zero
  // by chance), which refuses rather than admits.
  if (EVP_Digest(secret.data(), secret.size(), d.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != d.size()) {
    d.fill(0);
  }
  return d;
}

std::shared_ptr<ClientRecord> CredentialSet::match(std::string_view secret) const {
  const SecretDigest given = digestOf(secret);
  // Every entry, each over its whole digest; the index of a match is kept without a branch
  // (at most one entry can match: the file's secrets are all different).
  size_t found = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const size_t eq = equalDigests(given, entries_[i].digest);
    const size_t mask = ~(eq - 1);  // all ones for a match, zero otherwise
    found = (i & mask) | (found & ~mask);
  }
  if (found == entries_.size()) return nullptr;
  return entries_[found].client;
}

CredentialStore::CredentialStore(std::string_view unnamedSecret)
    : CredentialStore(unnamedSecret.empty() ? nullptr : std::make_shared<ClientRecord>(""),
                      digestOf(unnamedSecret), "") {}

CredentialStore::CredentialStore(std::shared_ptr<ClientRecord> unnamed, SecretDigest unnamedDigest,
                                 std::string file)
    : unnamed_(std::move(unnamed)), unnamedDigest_(unnamedDigest), file_(std::move(file)) {
  std::vector<CredentialSet::Entry> entries;
  if (unnamed_) entries.push_back({unnamedDigest_, unnamed_});
  set_ = std::make_shared<const CredentialSet>(std::move(entries));
}

namespace {

Result<std::vector<CredentialLine>> readTokensFile(const std::string& path) {
  Result<std::string> text = readPrivateFile(kFlag, path, kMaxTokensFileBytes);
  if (!text) return text.error();
  Result<std::vector<CredentialLine>> lines = parseTokensFile(*text);
  if (!lines) return Error::wrap(std::string(kFlag) + ": " + path + ": ", lines.error());
  if (lines->empty()) return Error::make(std::string(kFlag) + ": " + path + " holds no credential");
  return lines;
}

}  // namespace

Result<std::unique_ptr<CredentialStore>> CredentialStore::open(std::string_view unnamedSecret,
                                                               std::string tokensFile) {
  std::shared_ptr<ClientRecord> unnamed =
      unnamedSecret.empty() ? nullptr : std::make_shared<ClientRecord>("");
  std::unique_ptr<CredentialStore> store(
      new CredentialStore(std::move(unnamed), digestOf(unnamedSecret), tokensFile));
  if (tokensFile.empty()) return store;
  Result<std::vector<CredentialLine>> lines = readTokensFile(tokensFile);
  if (!lines) return lines.error();
  Result<std::shared_ptr<const CredentialSet>> set = store->build(*lines, nullptr);
  if (!set) return set.error();
  store->set_ = std::move(set).value();
  return store;
}

Result<std::shared_ptr<const CredentialSet>> CredentialStore::build(
    const std::vector<CredentialLine>& lines, const CredentialSet* old) const {
  // The clients of the set in use, by name and digest: a line that is unchanged keeps its.
  std::map<std::string, const CredentialSet::Entry*, std::less<>> before;
  if (old != nullptr) {
    for (const CredentialSet::Entry& e : old->entries()) {
      if (e.client->named()) before.emplace(e.client->name, &e);
    }
  }
  std::vector<CredentialSet::Entry> entries;
  entries.reserve(lines.size() + 1);
  if (unnamed_) entries.push_back({unnamedDigest_, unnamed_});
  for (const CredentialLine& l : lines) {
    const SecretDigest d = digestOf(l.secret);
    if (unnamed_ && equalDigests(d, unnamedDigest_) != 0) {
      return Error::make(std::string(kFlag) + ": " + file_ + ": " + at(l.line) +
                         "the same secret as --token or --token-file");
    }
    std::shared_ptr<ClientRecord> client;
    if (auto it = before.find(l.name); it != before.end() && it->second->digest == d) {
      client = it->second->client;
    } else {
      client = std::make_shared<ClientRecord>(l.name);
    }
    entries.push_back({d, std::move(client)});
  }
  return std::make_shared<const CredentialSet>(std::move(entries));
}

std::shared_ptr<const CredentialSet> CredentialStore::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

std::shared_ptr<ClientRecord> CredentialStore::match(std::string_view secret) const {
  return current()->match(secret);
}

CredentialStore::Reload CredentialStore::reload() {
  Reload r;
  if (file_.empty()) return r;
  const std::shared_ptr<const CredentialSet> old = current();
  Result<std::vector<CredentialLine>> lines = readTokensFile(file_);
  Result<std::shared_ptr<const CredentialSet>> set =
      lines ? build(*lines, old.get()) : Result<std::shared_ptr<const CredentialSet>>(lines.error());
  if (!set) {
    r.error = set.error().message();
    for (const CredentialSet::Entry& e : old->entries()) r.named += e.client->named() ? 1 : 0;
    return r;
  }
  std::map<std::string, const ClientRecord*, std::less<>> now;
  for (const CredentialSet::Entry& e : (*set)->entries()) {
    if (e.client->named()) now.emplace(e.client->name, e.client.get());
  }
  std::map<std::string, const ClientRecord*, std::less<>> was;
  for (const CredentialSet::Entry& e : old->entries()) {
    if (e.client->named()) was.emplace(e.client->name, e.client.get());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = *set;
  }
  // Revoked after the swap: an OPEN that matched the old client a moment ago still gets a
  // session, which its next request then ends.
  for (const CredentialSet::Entry& e : old->entries()) {
    auto it = now.find(e.client->name);
    if (!e.client->named() || (it != now.end() && it->second == e.client.get())) continue;
    const bool replaced = it != now.end();
    e.client->revoke(replaced);
    r.removed.push_back(e.client->name);
    if (replaced) r.changed.push_back(e.client->name);
  }
  for (const auto& [name, client] : now) {
    if (!was.contains(name)) r.added.push_back(name);
  }
  r.named = now.size();
  return r;
}

std::string CredentialStore::reloadLine(const Reload& r) const {
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  // A name given a new secret is among the revoked ones, but it did not leave the file.
  std::vector<std::string> left;
  for (const std::string& n : r.removed) {
    if (std::find(r.changed.begin(), r.changed.end(), n) == r.changed.end()) left.push_back(n);
  }
  std::string line = "credentials re-read from " + file_ + ": " + std::to_string(r.named) + " in use";
  if (!r.added.empty()) line += "; added: " + joined(r.added);
  if (!left.empty()) line += "; removed: " + joined(left);
  if (!r.changed.empty()) line += "; given a new secret: " + joined(r.changed);
  if (!r.removed.empty()) line += " (their sessions end at their next request)";
  return line;
}

std::vector<std::shared_ptr<ClientRecord>> CredentialStore::namedClients() const {
  std::vector<std::shared_ptr<ClientRecord>> out;
  for (const CredentialSet::Entry& e : current()->entries()) {
    if (e.client->named()) out.push_back(e.client);
  }
  return out;
}

}  // namespace vx::server
