// The server's tokens file as an operator may write it: any bytes. Properties: an accepted
// file's credentials are exactly its lines that are neither blank nor comments, each a
// valid name and one word of secret, no name and no secret twice, within the bounds; its
// lines written back as "NAME SECRET" read the same; a refused file names a line that it
// has and says nothing that is not from the parser's own texts (no secret is ever echoed).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vexlortcp-vpn-server/credentials.h"
#include "fuzz/fuzz_check.h"

using vx::fuzz::hex;
using vx::server::CredentialLine;
using vx::server::parseTokensFile;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The lines that hold a credential, found the plain way: not empty once blanks (and a CR
// at the end) are taken off, and not beginning with '#'.
size_t credentialLines(std::string_view text, size_t* lines) {
  size_t n = 0;
  *lines = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    ++*lines;
    std::string_view l = text.substr(from, nl - from);
    while (!l.empty() && (blank(l.front()))) l.remove_prefix(1);
    while (!l.empty() && (blank(l.back()) || l.back() == '\r')) l.remove_suffix(1);
    if (!l.empty() && l[0] != '#') ++n;
    from = nl + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  const size_t want = credentialLines(text, &lines);
  auto r = parseTokensFile(text);
  if (!r) {
    const std::string& m = r.error().message();
    FUZZ_CHECK_MSG(m.rfind("line ", 0) == 0, m);
    const size_t colon = m.find(": ");
    FUZZ_CHECK_MSG(colon != std::string::npos, m);
    const size_t at = std::stoul(m.substr(5, colon - 5));
    FUZZ_CHECK_MSG(at >= 1 && at <= lines, m + " of " + std::to_string(lines));
    // The only text of the input a refusal repeats is a name that was valid before.
    const std::string why = m.substr(colon + 2);
    FUZZ_CHECK_MSG(why == "want NAME SECRET" || why.rfind("a name is 1-64", 0) == 0 ||
                       why == "a secret is at most 65535 bytes" ||
                       why.rfind("the name ", 0) == 0 ||
                       why.rfind("the same secret as on line ", 0) == 0 ||
                       why.rfind("more than 10000", 0) == 0,
                   why);
    return 0;
  }
  FUZZ_CHECK_MSG(r->size() == want,
                 std::to_string(r->size()) + " of " + std::to_string(want) + " in " + hex(text));
  FUZZ_CHECK_MSG(r->size() <= vx::server::kMaxCredentials, "");
  std::set<std::string> names, secrets;
  std::string again;
  int last = 0;
  for (const CredentialLine& c : *r) {
    FUZZ_CHECK_MSG(vx::server::validClientName(c.name), hex(c.name));
    FUZZ_CHECK_MSG(!c.secret.empty() && c.secret.size() <= 65535, hex(c.secret));
    for (char ch : c.secret) FUZZ_CHECK_MSG(!blank(ch) && ch != '\n', hex(c.secret));
    FUZZ_CHECK_MSG(c.line > last, std::to_string(c.line));
    last = c.line;
    FUZZ_CHECK_MSG(names.insert(c.name).second, c.name);
    FUZZ_CHECK_MSG(secrets.insert(c.secret).second, hex(c.secret));
    again += c.name + " " + c.secret + "\n";
  }
  auto back = parseTokensFile(again);
  FUZZ_CHECK_MSG(back.ok(), back.error().message());
  FUZZ_CHECK_MSG(back->size() == r->size(), "");
  for (size_t i = 0; i < r->size(); ++i) {
    FUZZ_CHECK_MSG((*back)[i].name == (*r)[i].name && (*back)[i].secret == (*r)[i].secret,
                   (*r)[i].name);
  }
  return 0;
}
