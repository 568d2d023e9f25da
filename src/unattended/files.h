// Small files of the unattended mode kept private to this user: owner-only folders and files,
// bounded reads. The platform forms live in posix/ and win/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::unattended {

// Reading a file that does not exist.
extern const core::Error ErrNoFile;
// Reading a file larger than the caller's bound.
extern const core::Error ErrFileTooLarge;

// Creates the folder with every missing parent; the folder itself ends up readable and writable
// by its owner alone (0700), also when it existed.
core::Status MakePrivateDir(const std::string& path);

// Writes data to a file readable and writable by its owner alone (0600). With replace the file
// is written beside and renamed over any earlier one, so that a reader never sees half a file;
// without it an existing file (or link) is an error and is left untouched.
core::Status WritePrivateFile(const std::string& path, std::string_view data, bool replace);

// The whole file, or ErrNoFile, or ErrFileTooLarge beyond maxBytes.
core::Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes);

// Deletes a file; a missing file is no error.
core::Status RemoveFile(const std::string& path);

// Deletes a folder with everything in it; a missing folder is no error. A link or junction inside
// is removed as a link: what it points to is never entered.
core::Status RemoveTree(const std::string& path);

// Another process holds the lock file.
extern const core::Error ErrLocked;

// An exclusive lock on a file, held while the object lives (and by the system until the process
// ends, however it ends).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Creates the file when missing (owner-only) and locks it; ErrLocked when another process holds
// it, another error when it cannot be opened.
core::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path);

// path joined with name by the platform's separator.
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace qd::unattended
