// Where a received file lands: its name cleaned of path parts and of characters a file system
// refuses, written under a temporary name while its SHA-256 is computed, and moved into place
// under a name that no file has yet only when the whole file's hash matched.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::transfer {

inline constexpr uint64_t kDefaultMaxSize = uint64_t{2} << 30;  // 2 GiB
inline constexpr size_t kMaxNameBytes = 200;  // room for " (n)" within every system's limit
inline constexpr int kMaxNumbered = 9999;     // "informe (9999).pdf" is the last one tried

extern const core::Error ErrTooLarge;      // "archivo: el archivo supera el tamaño permitido"
extern const core::Error ErrNoSpace;       // "archivo: no hay espacio libre suficiente"
extern const core::Error ErrHashMismatch;  // "archivo: el archivo llegó dañado (SHA-256 distinto)"
extern const core::Error ErrSizeMismatch;  // "archivo: el archivo no tiene el tamaño anunciado"
extern const core::Error ErrNoFreeName;    // "archivo: no queda ningún nombre libre"

using Digest = std::array<uint8_t, 32>;

// A name that every supported system accepts and that names a file inside the folder: only the
// last path part (either slash), no control characters, none of <>:"/\|?* (each becomes "_"),
// no trailing dots or spaces, no device name (CON, NUL, COM1 … with any extension) — those get a
// leading "_" — valid UTF-8 (bad bytes become "_"), at most kMaxNameBytes bytes keeping the
// extension, and "archivo" when nothing is left.
std::string CleanName(std::string_view name);

// A UTF-8 name or path as the system's path type.
std::filesystem::path PathOf(std::string_view utf8);

// Whether a file of size bytes may be accepted into dir: the size limit, then the free space.
core::Status CheckRoom(const std::filesystem::path& dir, uint64_t size, uint64_t maxSize);

// One file being received. Not thread-safe: one owner writes it in order. Destroying it before
// Finish removes the temporary file, so nothing is left under any name.
class Incoming {
 public:
  // Creates dir (and its parents) when missing and a new temporary file in it for a file to be
  // called name (cleaned here) of exactly size bytes.
  static core::Result<std::unique_ptr<Incoming>> Open(const std::filesystem::path& dir,
                                                      std::string_view name, uint64_t size);
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  // Appends the next bytes; more than the announced size is refused.
  core::Status Write(std::span<const uint8_t> data);
  uint64_t Written() const { return written_; }
  // Checks the size and the hash, then moves the file to a free name: "name", else
  // "name (1).ext", "name (2).ext" …; never replaces a file. Returns the final path. On any
  // failure the temporary file is removed.
  core::Result<std::filesystem::path> Finish(const Digest& want);
  // Removes the temporary file.
  void Abort();

 private:
  struct state;
  explicit Incoming(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
  uint64_t written_ = 0;
};

// The SHA-256 of a file's contents.
core::Result<Digest> HashFile(const std::filesystem::path& path);

// A SHA-256 computed over bytes given in pieces. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False when the system's SHA-256 is not available; Update and Final then do nothing.
  bool Ok() const;
  void Update(std::span<const uint8_t> data);
  // The digest of everything given; the object is spent afterwards.
  core::Result<Digest> Final();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace qd::transfer
