// The Windows injector: SendInput on a thread of its own.
#include "input/platform_injector.h"
#include "input/win/win_injector.h"

namespace qd::input {

core::Result<std::shared_ptr<Injector>> NewInjector() {
  auto inj = win::WinInjector::Open();
  if (!inj) return core::Fail(inj.error());
  return std::shared_ptr<Injector>(std::move(*inj));
}

}  // namespace qd::input
