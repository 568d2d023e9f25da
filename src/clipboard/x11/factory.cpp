// The Linux clipboard: the CLIPBOARD selection of the display named by DISPLAY.
#include "clipboard/system.h"
#include "clipboard/x11/x11_clipboard.h"

namespace qd::clipboard {

core::Result<std::unique_ptr<Clipboard>> NewSystemClipboard() {
  auto c = x11::X11Clipboard::Open();
  if (!c) return core::Fail(c.error());
  return std::unique_ptr<Clipboard>(std::move(*c));
}

}  // namespace qd::clipboard
