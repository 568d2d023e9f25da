// The system clipboard on Linux: none yet (the X11 selections backend is to come), so the
// clipboard bridge reports itself unavailable.
#include "agent/clip_bridge.h"

namespace qd::agent {

std::unique_ptr<clipboard::Clipboard> openSystemClipboard() { return nullptr; }

}  // namespace qd::agent
