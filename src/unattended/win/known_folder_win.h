// The user's roaming application-data folder as the shell knows it, over the two calls that give
// it (a seam: tests replay the shell's documented answers).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "core/error.h"

namespace qd::unattended {

struct knownFolderCalls {
  // SHGetKnownFolderPath(FOLDERID_RoamingAppData): its result and the path it gave.
  std::function<HRESULT(std::wstring* path)> roamingAppData;
  // GetDriveTypeW of a root folder ("C:\").
  std::function<UINT(const std::wstring& root)> driveType;
};

// The folder in UTF-8, accepted only as an absolute path on a local drive ("C:\…" on a fixed or
// removable disk): a share, a drive letter mapped to one, or a relative path would put the
// technician key's file where others may reach it or where the folder moves.
core::Result<std::string> RoamingAppDataFrom(const knownFolderCalls& calls);

// The shell's calls.
knownFolderCalls SystemKnownFolderCalls();

}  // namespace qd::unattended
