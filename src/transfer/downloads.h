// The folder where received files land: "Asistencia recibida" inside the user's downloads folder
// (the XDG download folder on Linux, the Downloads known folder on Windows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::transfer {

inline constexpr std::string_view kReceivedFolder = "Asistencia recibida";

// The folder received files go to; created when the first file arrives.
core::Result<std::filesystem::path> ReceivedFolder();

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with "$HOME" expanded;
// none when the line is missing, malformed or names the home folder itself (XDG's way of saying
// "disabled").
std::optional<std::string> XdgDownloadDir(std::string_view userDirs, std::string_view home);

}  // namespace qd::transfer
