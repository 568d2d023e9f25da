// The unattended configuration of this user: its folder, the file "desatendido.json" with the
// technician's key, server, name and support code, and the running agent's "agente.pid".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "unattended/token.h"

namespace qd::unattended {

inline constexpr std::string_view kFolderName = "AsistelNorvik";
inline constexpr std::string_view kConfigFileName = "desatendido.json";
inline constexpr std::string_view kPIDFileName = "agente.pid";
// Held by the running unattended agent: one per user.
inline constexpr std::string_view kLockFileName = "agente.lock";
// The file holds a few hundred bytes; a larger one is not ours and is refused unread.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

// Fields in the order of the file.
struct unattendedConfig {
  std::string TechKey;    // "tech_key": 64 lower-case hex digits
  std::string Server;     // "server": the signalling server URL
  std::string Name;       // "name": written only when not empty
  std::string Code;       // "code": the last support code; written only when not empty
  std::string Reclaim;    // "reclaim": its reclaim token; written only when not empty
  std::string Installed;  // "installed": when the person consented (FormatInstalled)

  friend bool operator==(const unattendedConfig&, const unattendedConfig&) = default;
};

// The user's configuration folder joined with kFolderName, or an error when the platform cannot
// tell the user's configuration folder.
core::Result<std::string> ConfigDir();
// dir joined with kConfigFileName.
std::string uaConfigPath(const std::string& dir);

// The file's text: a JSON object, keys in the field order, empty optional keys left out, two
// spaces per level, no final line end.
std::string MarshalConfig(const unattendedConfig& cfg);
// Reads the file's text; unknown keys are ignored, a missing key is an empty text. An error for
// text that is not a JSON object or a known key that does not hold a text.
core::Result<unattendedConfig> ParseConfig(std::string_view text);

// Reads "desatendido.json" in dir: ErrNoFile (in the chain) when there is none, an error naming
// the file when it is too large, unreadable or of the wrong form.
core::Result<unattendedConfig> readUAConfig(const std::string& dir);
// Writes "desatendido.json" in dir, owner-only (0600), replacing the earlier file whole.
core::Status saveUAConfig(const std::string& dir, const unattendedConfig& cfg);

struct uaLoaded {
  std::string dir;  // the folder, also when reading failed (empty only when
                    // ConfigDir failed)
  core::Result<unattendedConfig> cfg;
};
// ConfigDir, then readUAConfig.
uaLoaded loadUAConfig();

// Writes this process's number into "agente.pid" in dir; failures are ignored.
void writePID(const std::string& dir);
// The number in "agente.pid" in dir (white space around it ignored), or 0 when the file is
// missing, too large or holds no number.
int64_t readPID(const std::string& dir);

// t as local date and time in RFC 3339 with seconds and the zone's offset ("Z" for UTC):
// "2026-12-15T23:04:05+01:00".
std::string FormatInstalled(WallTime t);

}  // namespace qd::unattended
