// The platform's screen capturer, made by one factory per platform (posix/, win/) so that the
// session never names a back end.
#pragma once

#include <memory>

#include "capture/capture.h"
#include "core/error.h"

namespace qd::capture {

// "capture: no hay captura de pantalla para este sistema": the platform has no back end.
extern const core::Error ErrNoScreenCapture;

// Opens the screen, starting on the primary monitor. Fails with ErrNoScreenCapture, or with the
// back end's own error when it cannot open the display.
core::Result<std::unique_ptr<Capturer>> NewScreenCapturer();

}  // namespace qd::capture
