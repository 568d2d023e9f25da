// The Windows clipboard as the platform's system clipboard.
#include "clipboard/system.h"
#include "clipboard/win/win_clipboard.h"

namespace qd::clipboard {

core::Result<std::unique_ptr<Clipboard>> NewSystemClipboard() {
  return std::unique_ptr<Clipboard>(new win::WinClipboard());
}

}  // namespace qd::clipboard
