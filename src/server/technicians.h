// The technicians the server knows: the operator's file of public keys and the names the service
// vouches for, read at start and again on reload. Without the file the server is open to anyone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace qd::server {

// Bounds of the file's texts, in bytes: they reach the person's screen and the logs.
inline constexpr size_t kMaxTechName = 64;
inline constexpr size_t kMaxTechTeam = 64;

struct Technician {
  std::string Key{};   // the Ed25519 public key, 64 lower-case hexadecimal digits
  std::string Name{};  // shown to the person as verified
  std::string Team{};  // may be empty
  friend bool operator==(const Technician&, const Technician&) = default;
};

// By key text.
using TechnicianMap = std::map<std::string, Technician, std::less<>>;

// A key text as the server compares keys (64 lower-case hexadecimal digits), or "" when it is not
// an Ed25519 public key.
std::string NormalKey(std::string_view text);

// One technician a line: "KEY;NAME" or "KEY;NAME;TEAM", blanks around each field ignored; blank
// lines and lines starting with '#' are skipped. A name is 1 to kMaxTechName bytes and a team at
// most kMaxTechTeam, both UTF-8 without control characters or ';'. A key given twice, or any
// malformed line, is an error naming `file` and the line's number.
core::Result<TechnicianMap> ParseTechnicians(std::string_view text, std::string_view file);
core::Result<TechnicianMap> LoadTechnicians(const std::string& path);

// The file and what was last read from it. Thread-safe. Load keeps the current set when the file
// cannot be read or is malformed, so that a bad edit never signs every technician out.
class TechnicianRegistry {
 public:
  explicit TechnicianRegistry(std::string path) : path_(std::move(path)) {}
  // Reads the file again; the set now in force, or the error that left the old one in force.
  core::Result<std::shared_ptr<const TechnicianMap>> Load();
  std::shared_ptr<const TechnicianMap> Current() const;
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const TechnicianMap> current_;  // guarded by mu_
};

class Hub;

// Reads the registry's file again and hands the hub the new set (signing out the technicians no
// longer in it); a file that cannot be read or is malformed leaves everything as it was. Logs
// what it did either way.
core::Status ReloadTechnicians(TechnicianRegistry& registry, Hub& hub, const core::LogFn& log);

}  // namespace qd::server
