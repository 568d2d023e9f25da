// The configuration file's JSON form, its bounded and validated reading, the PID file.
#include "unattended/config.h"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/utf8.h"
#include "unattended/files.h"
#include "unattended/platform.h"

namespace qd::unattended {
namespace {

using Json = nlohmann::ordered_json;

// The file is flat; nesting beyond this is not of our making.
constexpr int kMaxDepth = 16;
// Ample for a decimal number with white space around it; a larger file makes readPID return 0.
constexpr size_t kMaxPIDBytes = 64;

// One row ties a JSON key to the member it fills. MarshalConfig and ParseConfig walk the same
// rows, so the keys written and the keys read cannot drift apart; a key with always set is written
// even when its text is empty.
struct field {
  const char* key;
  std::string unattendedConfig::*member;
  bool always;
};
// The row order is the key order in the file, because ordered_json keeps insertion order. A new
// member of unattendedConfig needs a row here, or it is neither saved nor loaded.
constexpr field kFields[] = {
    {"tech_key", &unattendedConfig::TechKey, true},
    {"server", &unattendedConfig::Server, true},
    {"name", &unattendedConfig::Name, false},
    {"code", &unattendedConfig::Code, false},
    {"reclaim", &unattendedConfig::Reclaim, false},
    {"installed", &unattendedConfig::Installed, true},
};

}  // namespace

core::Result<std::string> ConfigDir() {
  auto base = userConfigBase();
  if (!base) return core::Fail(base.error());
  return JoinPath(*base, kFolderName);
}

std::string uaConfigPath(const std::string& dir) { return JoinPath(dir, kConfigFileName); }

std::string MarshalConfig(const unattendedConfig& cfg) {
  Json j = Json::object();
  for (const auto& f : kFields) {
    const std::string& v = cfg.*f.member;
    if (f.always || !v.empty()) j[f.key] = v;
  }
  // Invalid UTF-8 (a name from the command line) becomes U+FFFD instead of failing the write.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Checks the form only: "{}" gives a configuration of empty texts, and the length or digits of a
// value are not looked at. The depth check runs first, so deeply nested text does not reach the
// parser.
core::Result<unattendedConfig> ParseConfig(std::string_view text) {
  if (!core::JSONDepthWithin(text, kMaxDepth)) {
    return core::Fail(
        core::Error("no es un archivo de configuración válido (JSON demasiado anidado)"));
  }
  // The parser stops at a NUL byte and would take what precedes it for the whole text; valid
  // JSON never holds one.
  Json j = text.find('\0') != std::string_view::npos
               ? Json(Json::value_t::discarded)
               : Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value, the same one chosen above
  // for text with a NUL.
  if (j.is_discarded())
    return core::Fail(core::Error("no es un archivo de configuración válido (JSON no válido)"));
  if (!j.is_object())
    return core::Fail(
        core::Error("no es un archivo de configuración válido (no es un objeto JSON)"));
  unattendedConfig cfg;
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    // A null counts as a missing key and leaves the member empty, while a number or an object is
    // an error.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Fail(
          core::Errorf("no es un archivo de configuración válido (\"{}\" no es un texto)", f.key));
    }
    cfg.*f.member = it->get<std::string>();
  }
  return cfg;
}

core::Result<unattendedConfig> readUAConfig(const std::string& dir) {
  std::string path = uaConfigPath(dir);
  auto text = ReadFileBounded(path, kMaxConfigBytes);
  if (!text) {
    // Wrapping keeps the cause in the chain, so callers can still tell a missing file from a bad
    // one.
    if (core::Is(text.error(), ErrFileTooLarge)) {
      return core::Fail(core::Wrapf(text.error(), "{} (más de {} bytes)", path, kMaxConfigBytes));
    }
    return core::Fail(core::Wrapf(text.error(), "{}", path));
  }
  auto cfg = ParseConfig(*text);
  if (!cfg) return core::Fail(core::Wrapf(cfg.error(), "{}", path));
  return cfg;
}

core::Status saveUAConfig(const std::string& dir, const unattendedConfig& cfg) {
  return WritePrivateFile(uaConfigPath(dir), MarshalConfig(cfg), /*replace=*/true);
}

uaLoaded loadUAConfig() {
  auto dir = ConfigDir();
  if (!dir) return {"", core::Fail(dir.error())};
  return {*dir, readUAConfig(*dir)};
}

void writePID(const std::string& dir) {
  (void)WritePrivateFile(JoinPath(dir, kPIDFileName), std::to_string(currentPID()),
                         /*replace=*/true);
}

int64_t readPID(const std::string& dir) {
  auto text = ReadFileBounded(JoinPath(dir, kPIDFileName), kMaxPIDBytes);
  if (!text) return 0;
  std::string_view digits = core::TrimSpace(*text);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The conversion stops at the first character that is not part of the number, so end must reach
  // the end of the text: "123abc" gives 0, not 123. A number too big for int64_t sets ec and gives
  // 0 as well.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return pid;
}

std::string FormatInstalled(WallTime t) {
  // Rounds down to the whole second, also before 1970, where truncation would round up: -0.5 s
  // becomes -1, not 0.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  localTime lt = localTimeOf(secs);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt.tm);
  if (lt.offsetSeconds == 0) return std::string(date) + "Z";
  long off = lt.offsetSeconds;
  // The sign is taken before off is made positive, since division and remainder of a negative
  // offset would put a minus in both parts. For example, -12600 s gives '-', 12600 / 3600 = 3 and
  // 210 % 60 = 30, so "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", date, sign, off / 3600, (off / 60) % 60);
}

}  // namespace qd::unattended
