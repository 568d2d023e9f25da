// The capturer of the screen this program runs on, made by one factory per platform (x11/ on
// Linux, win/ on Windows) so that the session never names a back end.
#pragma once

#include <memory>

#include "capture/capture.h"
#include "core/error.h"

namespace qd::capture {

// "capture: no hay captura de pantalla para este sistema": the platform has no back end.
extern const core::Error ErrNoScreenCapture;

// Opens the platform's screen capturer; the object also answers MultiMonitor (AsMultiMonitor) and
// starts on the primary monitor. On Linux it captures the X display named by DISPLAY; a display
// that is missing or unreachable is an error, never an exit. Fails with ErrNoScreenCapture where
// the platform has no back end.
core::Result<std::unique_ptr<Capturer>> NewScreenCapturer();

}  // namespace qd::capture
