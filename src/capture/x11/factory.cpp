// The Linux screen capturer: the X11 one on the display named by DISPLAY.
#include "capture/screen.h"
#include "capture/x11/x11_capturer.h"

namespace qd::capture {

const core::Error ErrNoScreenCapture("capture: no hay captura de pantalla para este sistema");

core::Result<std::unique_ptr<Capturer>> NewScreenCapturer() {
  auto c = x11::X11Capturer::Open();
  if (!c) return core::Fail(c.error());
  return std::unique_ptr<Capturer>(std::move(*c));
}

}  // namespace qd::capture
