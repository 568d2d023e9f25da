// Reading the technicians file.
#include "server/technicians.h"

#include <fmt/format.h>

#include <vector>

#include "core/config_file.h"
#include "core/utf8.h"
#include "server/hub.h"
#include "unattended/token.h"

namespace qd::server {
namespace {

// A field fit to be shown on a screen: valid UTF-8, no control characters.
bool displayable(std::string_view s) {
  if (!core::ValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // The loop above rejects only ASCII controls; this also refuses any text that PrintableUTF8
  // would alter, so an accepted field is shown exactly as written.
  return core::PrintableUTF8(s) == s;
}

core::Result<Technician> parseLine(std::string_view line) {
  std::vector<std::string_view> fields;
  // Each pass takes one field and the last has no semicolon after it, so "K;Ana;" yields three
  // fields with an empty team, which is accepted, while "K;Ana;X;" yields four and is refused
  // below.
  for (size_t from = 0;;) {
    size_t semi = line.find(';', from);
    fields.push_back(
        core::TrimLine(line.substr(from, semi == std::string_view::npos ? semi : semi - from)));
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  if (fields.size() < 2 || fields.size() > 3) {
    return core::Fail(core::Errorf("se esperaba «llave;nombre» o «llave;nombre;equipo»"));
  }
  auto key = unattended::ParsePublic(fields[0]);
  if (!key) return core::Fail(core::Errorf("la llave no son 64 dígitos hexadecimales"));
  // The key is written back from its parsed form, as in NormalKey, so duplicate checks and lookups
  // compare a single spelling.
  Technician t{.Key = unattended::PublicText(*key), .Name = std::string(fields[1])};
  if (fields.size() == 3) t.Team = std::string(fields[2]);
  // Sizes count bytes, not characters: a name of 33 two-byte letters is 66 bytes and is refused.
  if (t.Name.empty() || t.Name.size() > kMaxTechName || !displayable(t.Name)) {
    return core::Fail(
        core::Errorf("el nombre debe tener de 1 a {} bytes de texto visible", kMaxTechName));
  }
  if (t.Team.size() > kMaxTechTeam || !displayable(t.Team)) {
    return core::Fail(
        core::Errorf("el equipo debe tener como mucho {} bytes de texto visible", kMaxTechTeam));
  }
  return t;
}

}  // namespace

std::string NormalKey(std::string_view text) {
  auto key = unattended::ParsePublic(text);
  return key ? unattended::PublicText(*key) : std::string();
}

core::Result<TechnicianMap> ParseTechnicians(std::string_view text, std::string_view file) {
  TechnicianMap out;
  size_t number = 0;
  // A last line without a newline ends at text.size(), which puts from one past the end and stops
  // the loop. Empty text gives one blank line and so an empty map, not an error.
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = core::TrimLine(text.substr(from, nl - from));
    // Counted before blank and comment lines are skipped, so errors give the line's real position
    // in the file.
    ++number;
    from = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    auto t = parseLine(line);
    if (!t) return core::Fail(core::Wrap(t.error(), fmt::format("{}:{}", file, number)));
    if (out.contains(t->Key)) {
      return core::Fail(core::Errorf("{}:{}: llave repetida", file, number));
    }
    // Copied before the move, because the map's key and the stored Technician each need their own
    // text.
    std::string key = t->Key;
    out.emplace(std::move(key), std::move(*t));
  }
  return out;
}

core::Result<TechnicianMap> LoadTechnicians(const std::string& path) {
  auto text = core::ReadSettingsFile(path);
  if (!text) return core::Fail(core::Errorf("{}: no se puede leer", path));
  return ParseTechnicians(*text, path);
}

core::Result<std::shared_ptr<const TechnicianMap>> TechnicianRegistry::Load() {
  auto read = LoadTechnicians(path_);
  if (!read) return core::Fail(read.error());
  // Reading and parsing finish before the lock is taken, so Current waits only for a pointer swap.
  // Holders of the earlier set keep it alive through their own shared_ptr.
  auto set = std::make_shared<const TechnicianMap>(std::move(*read));
  std::lock_guard lock(mu_);
  current_ = set;
  return set;
}

// Null until a Load has succeeded.
std::shared_ptr<const TechnicianMap> TechnicianRegistry::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

core::Status ReloadTechnicians(TechnicianRegistry& registry, Hub& hub, const core::LogFn& log) {
  auto set = registry.Load();
  if (!set) {
    log(fmt::format("técnicos: {}; siguen los de antes", set.error().Message()));
    return core::Fail(set.error());
  }
  log(fmt::format("técnicos registrados: {} (de {})", (*set)->size(), registry.Path()));
  hub.SetTechnicians(*set);
  return {};
}

}  // namespace qd::server
