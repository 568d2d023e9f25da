// The clipboard of the desktop this program runs on, made by the platform's factory (x11/ on
// Linux, win/ on Windows).
#pragma once

#include <memory>

#include "clipboard/clipboard.h"
#include "core/error.h"

namespace qd::clipboard {

// Opens the platform's clipboard; the object also answers Sequencer (AsSequencer). On Linux it
// works on the CLIPBOARD selection of the X display named by DISPLAY; a display that is missing
// or unreachable is an error, never an exit. On Windows it is the Windows clipboard, which is
// always there (its Name is "win32").
core::Result<std::unique_ptr<Clipboard>> NewSystemClipboard();

}  // namespace qd::clipboard
