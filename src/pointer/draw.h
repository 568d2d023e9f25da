// Drawing a pointer shape onto a picture, as the screen would show it.
#pragma once

#include "capture/image.h"
#include "capture/pointer.h"

namespace qd::pointer {

// Blends the shape over pic with its hotspot at (x, y), clipped to the picture.
void DrawPointer(capture::RGBA& pic, const capture::PointerShape& s, int x, int y);

}  // namespace qd::pointer
