// The configuration file reader: lines of "key = value" applied through the option table.
#include "core/config_file.h"

#include <fstream>
#include <set>
#include <sstream>

namespace qd::core {

// Turns settings text into option values in a FlagSet. ApplyConfigFile loads the whole file with
// ReadSettingsFile and passes it to ApplyConfigText, which cuts off one line at a time, trims and
// splits it with TrimLine, and sets the option at once. Settings from lines before a failing one
// therefore stay applied.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Status ApplyConfigText(FlagSet& flags, std::string_view text, const std::string& name,
                       std::string_view skip) {
  std::set<std::string, std::less<>> seen;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t end = text.find('\n');
    std::string_view line = TrimLine(text.substr(0, end));
    // A last line without a newline gives npos; the whole rest is then removed, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "a = b=c" sets a to "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("{}:{}: se esperaba «clave = valor»", name, lineNo));
    }
    std::string_view key = TrimLine(line.substr(0, eq));
    std::string_view value = TrimLine(line.substr(eq + 1));
    // The size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) return Fail(Errorf("{}:{}: falta la clave", name, lineNo));
    if (!flags.Defined(key) || key == skip) {
      return Fail(Errorf("{}:{}: clave desconocida «{}»", name, lineNo, key));
    }
    // Checked before Given, so a repeated key fails even when the command line overrides it.
    if (!seen.emplace(key).second) {
      return Fail(Errorf("{}:{}: clave «{}» repetida", name, lineNo, key));
    }
    if (flags.Given(key)) continue;  // the command line wins
    if (auto st = flags.Set(key, value); !st) {
      return Fail(Errorf("{}:{}: clave «{}»: {}", name, lineNo, key, st.error()));
    }
  }
  return {};
}

std::optional<std::string> ReadSettingsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit of text, not of in, and so yields an empty string.
  if (in.bad()) return std::nullopt;
  return text.str();
}

Status ApplyConfigFile(FlagSet& flags, const std::string& path, std::string_view skip) {
  auto text = ReadSettingsFile(path);
  if (!text) return Fail(Errorf("no se puede leer el archivo de configuración {}", path));
  return ApplyConfigText(flags, *text, path, skip);
}

}  // namespace qd::core
