// PNG files of the console's pictures (screenshots): 8-bit RGB, no interlace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/image.h"
#include "core/error.h"

namespace qd::tech {

// The PNG file of the picture (alpha dropped).
core::Result<std::vector<uint8_t>> EncodePNG(const capture::RGBAView& pic);
// Writes it to path, replacing the file.
core::Status WritePNG(const std::string& path, const capture::RGBAView& pic);

}  // namespace qd::tech
