// The session's system clipboard: the platform's (the X display's CLIPBOARD selection on Linux,
// the Windows clipboard). Where there is none, as with no reachable X display, the clipboard
// bridge says it is unavailable.
#include "agent/clip_bridge.h"
#include "clipboard/system.h"

namespace qd::agent {

std::unique_ptr<clipboard::Clipboard> openSystemClipboard() {
  auto c = clipboard::NewSystemClipboard();
  if (!c) return nullptr;
  return std::move(*c);
}

}  // namespace qd::agent
