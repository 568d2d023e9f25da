// The screen capturer of Windows: the GDI one on the system's user32 and gdi32.
#include "capture/screen.h"
#include "capture/win/gdi_capturer.h"

namespace qd::capture {

const core::Error ErrNoScreenCapture("capture: no hay captura de pantalla para este sistema");

core::Result<std::unique_ptr<Capturer>> NewScreenCapturer() {
  auto api = win::SystemGdi();
  if (!api) return core::Fail(api.error());
  auto g = win::GDI::Open(**api);
  if (!g) return core::Fail(g.error());
  return std::unique_ptr<Capturer>(std::move(*g));
}

}  // namespace qd::capture
