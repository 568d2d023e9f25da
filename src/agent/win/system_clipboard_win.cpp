// The system clipboard on Windows: none until the Win32 clipboard backend lands, so the
// clipboard bridge reports itself unavailable.
#include "agent/clip_bridge.h"

namespace qd::agent {

std::unique_ptr<clipboard::Clipboard> openSystemClipboard() { return nullptr; }

}  // namespace qd::agent
