// The system clipboard on Linux: the X display's CLIPBOARD selection. Without a reachable display
// there is none, and the clipboard bridge says it is unavailable.
#include "agent/clip_bridge.h"
#include "clipboard/system.h"

namespace qd::agent {

std::unique_ptr<clipboard::Clipboard> openSystemClipboard() {
  auto c = clipboard::NewSystemClipboard();
  if (!c) return nullptr;
  return std::move(*c);
}

}  // namespace qd::agent
