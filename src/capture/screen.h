// The capturer of the screen this program runs on, made by the platform's factory (x11/ on Linux).
#pragma once

#include <memory>

#include "capture/capture.h"
#include "core/error.h"

namespace qd::capture {

// Opens the platform's screen capturer; the object also answers MultiMonitor (AsMultiMonitor) and
// starts on the primary monitor. On Linux it captures the X display named by DISPLAY; a display
// that is missing or unreachable is an error, never an exit.
core::Result<std::unique_ptr<Capturer>> NewScreenCapturer();

}  // namespace qd::capture
