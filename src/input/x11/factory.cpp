// The Linux injector: XTest on the display named by DISPLAY.
#include "input/platform_injector.h"
#include "input/x11/x11_injector.h"

namespace qd::input {

core::Result<std::shared_ptr<Injector>> NewInjector() {
  auto inj = x11::X11Injector::Open();
  if (!inj) return core::Fail(inj.error());
  return std::shared_ptr<Injector>(std::move(*inj));
}

}  // namespace qd::input
