// The Linux injector: XTest on the display named by DISPLAY.
#include "input/platform.h"
#include "input/x11/x11_injector.h"

namespace qd::input {

core::Result<std::unique_ptr<Injector>> NewPlatformInjector() {
  auto inj = x11::X11Injector::Open();
  if (!inj) return core::Fail(inj.error());
  return std::unique_ptr<Injector>(std::move(*inj));
}

}  // namespace qd::input
