// The XDG user-dirs.dirs reader (portable text parsing, tested on every system).
#include "transfer/downloads.h"

namespace qd::transfer {

std::optional<std::string> XdgDownloadDir(std::string_view text, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const size_t end = line.find('"');
    if (end == std::string_view::npos) continue;
    std::string_view v = line.substr(0, end);
    std::string path;
    if (v.starts_with("$HOME/")) {
      path = std::string(home) + std::string(v.substr(5));
    } else if (v.starts_with("/")) {
      path = std::string(v);
    } else {
      continue;  // only "$HOME/…" or an absolute path are valid
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (path == h || v == "$HOME") continue;
    found = std::move(path);  // the last valid line wins, as in the XDG tools
  }
  return found;
}

}  // namespace qd::transfer
