// The platform's desktop injector, made by one factory per platform (posix/, win/) so that the
// session never names a back end.
#pragma once

#include <memory>

#include "core/error.h"
#include "input/inject.h"

namespace qd::input {

// Opens the desktop injector. Fails with ErrUnsupported where the platform has no back end, or
// with the back end's own error.
core::Result<std::shared_ptr<Injector>> NewInjector();

}  // namespace qd::input
