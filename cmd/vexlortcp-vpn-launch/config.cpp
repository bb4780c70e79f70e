#include "cmd/vexlortcp-vpn-launch/config.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/common/exec.h"
#include "internal/common/quote.h"

namespace vx::launch {

namespace {

const FlagDef* findDef(std::span<const FlagDef> table, std::string_view name) {
  for (const FlagDef& d : table) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The values of a repeatable key: separated by blanks or commas.
std::vector<std::string> splitValues(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The line without a comment: from a "#" at its start or after a blank.
std::string_view withoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// The flag's own reading of one value, as on a command line.
std::string valueProblem(const FlagDef& def, const std::string& value) {
  FlagSet one("config");
  one.define(std::span<const FlagDef>(&def, 1));
  Error err = one.parse({"--" + def.name + "=" + value});
  return err ? err.message() : std::string();
}

}  // namespace

ParsedConfig parseConfig(std::string_view text, const ConfigVocabulary& vocabulary) {
  ParsedConfig out;
  std::map<std::string, int> firstLine;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trimSpace(withoutComment(raw));
    if (line.empty()) continue;
    auto problem = [&out, number](std::string message) {
      out.problems.push_back({number, std::move(message)});
    };
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problem("want key = value, found " + quote(line));
      continue;
    }
    const std::string key = lowered(trimSpace(std::string_view(line).substr(0, eq)));
    const std::string value = trimSpace(std::string_view(line).substr(eq + 1));
    if (key.empty()) {
      problem("a key is missing before \"=\"");
      continue;
    }
    const FlagDef* def = findDef(vocabulary.launcher, key);
    bool client = false;
    if (def == nullptr) {
      def = findDef(vocabulary.client, key);
      client = def != nullptr;
    }
    if (def == nullptr) {
      problem("unknown key " + quote(key) + " (keys are the long flag names of the launcher and the client)");
      continue;
    }
    if (key == "version" || (client && contains(vocabulary.notAllowed, key))) {
      problem(key + " is not a setting of a file (the launcher sets it itself)");
      continue;
    }
    const bool repeatable = !client && contains(vocabulary.repeatable, key);
    if (auto seen = firstLine.find(key); seen != firstLine.end() && !repeatable) {
      problem(key + " given again (first on line " + std::to_string(seen->second) + ")");
      continue;
    }
    firstLine.emplace(key, number);
    ConfigLine cl;
    cl.line = number;
    cl.key = key;
    cl.client = client;
    cl.values = repeatable ? splitValues(value) : std::vector<std::string>{value};
    if (cl.values.empty()) {
      problem(key + " needs a value");
      continue;
    }
    bool ok = true;
    for (const std::string& v : cl.values) {
      if (std::string p = valueProblem(*def, v); !p.empty()) {
        problem(p);
        ok = false;
      }
    }
    if (ok) out.lines.push_back(std::move(cl));
  }
  return out;
}

ConfigCommandLine configCommandLine(const ParsedConfig& config) {
  ConfigCommandLine out;
  auto add = [&out](const ConfigLine& l) {
    for (const std::string& v : l.values) {
      out.args.push_back("--" + l.key + "=" + v);
      out.lineOf.push_back(l.line);
    }
  };
  for (const ConfigLine& l : config.lines) {
    if (!l.client) add(l);
  }
  out.args.push_back("--");
  out.lineOf.push_back(0);
  for (const ConfigLine& l : config.lines) {
    if (!l.client) continue;
    if (l.key == "token") {
      out.token = l.values.front();
      out.tokenLine = l.line;
      continue;
    }
    add(l);
  }
  return out;
}

std::string formatProblem(const std::string& path, const ConfigProblem& p) {
  if (p.line <= 0) return path + ": " + p.message;
  return path + ":" + std::to_string(p.line) + ": " + p.message;
}

}  // namespace vx::launch
