// PNG writing in a build without zlib: refused with a clear error.
#include "tech/png.h"

namespace qd::tech {

core::Result<std::vector<uint8_t>> EncodePNG(const capture::RGBAView&) {
  return core::Fail(core::Errorf("png: this build has no PNG support (zlib missing)"));
}

core::Status WritePNG(const std::string&, const capture::RGBAView& pic) {
  auto data = EncodePNG(pic);
  return core::Fail(data.error());
}

}  // namespace qd::tech
