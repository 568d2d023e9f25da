// The pointer's shape on Windows: the cursor of GetCursorInfo, read through GetIconInfo as a
// colour bitmap with its mask or as a monochrome AND/XOR pair.
#pragma once

#include <windows.h>

#include "capture/pointer.h"
#include "core/error.h"

namespace qd::capture::win {

// The shape of one cursor handle (a hidden or absent cursor is a transparent dot).
core::Result<PointerShape> ShapeOfCursor(HCURSOR cursor);

}  // namespace qd::capture::win
