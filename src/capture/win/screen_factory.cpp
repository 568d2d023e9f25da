// The screen capturer of Windows. The GDI back end is not part of this build yet, so the factory
// says so plainly instead of showing a made-up picture.
#include "capture/screen.h"

namespace qd::capture {

const core::Error ErrNoScreenCapture("capture: no hay captura de pantalla para este sistema");

core::Result<std::unique_ptr<Capturer>> NewScreenCapturer() {
  return core::Fail(ErrNoScreenCapture);
}

}  // namespace qd::capture
