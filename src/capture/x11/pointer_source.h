// The pointer's shape on an X display: XFixes cursor images, fetched again only after the server
// reported that the displayed cursor changed.
#pragma once

#include <memory>
#include <string>

#include "capture/pointer.h"
#include "core/error.h"

namespace qd::capture::x11 {

// Errors: the display cannot be opened, or its server has no XFixes (version 2 at least).
core::Result<std::unique_ptr<PointerSource>> OpenPointerSource(const std::string& display = "");

}  // namespace qd::capture::x11
