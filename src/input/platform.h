// The injector of the desktop this program runs on, made by the platform's factory (x11/ on
// Linux).
#pragma once

#include <memory>

#include "core/error.h"
#include "input/inject.h"

namespace qd::input {

// Opens the platform's injector. On Linux it drives the X display named by DISPLAY through XTest;
// a display that is missing or unreachable, or lacks XTest, is an error, never an exit.
core::Result<std::unique_ptr<Injector>> NewPlatformInjector();

}  // namespace qd::input
