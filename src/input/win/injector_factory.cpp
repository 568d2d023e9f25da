// The desktop injector of this platform. Its back end is not part of this build yet: control
// is refused with ErrUnsupported and the session stays view-only.
#include "input/platform_injector.h"

namespace qd::input {

core::Result<std::shared_ptr<Injector>> NewInjector() { return core::Fail(ErrUnsupported); }

}  // namespace qd::input
