// The received files' folder on Linux: the XDG download folder, else ~/Downloads.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "transfer/downloads.h"
#include "transfer/store.h"

namespace qd::transfer {

core::Result<std::filesystem::path> ReceivedFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return core::Fail(core::Error("archivo: HOME no es una ruta absoluta"));
  }
  std::filesystem::path config;
  // A relative or empty XDG_CONFIG_HOME counts as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    config = x;
  } else {
    config = std::filesystem::path(home) / ".config";
  }
  std::string downloads = std::string(home) + "/Downloads";
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // Without a result ~/Downloads stands, as when the file cannot be opened.
    if (auto d = XdgDownloadDir(text.str(), home)) downloads = *d;
  }
  return PathOf(downloads) / PathOf(kReceivedFolder);
}

}  // namespace qd::transfer
