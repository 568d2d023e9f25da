// The tile buffer and the packetization errors.
#include "video/frame.h"

#include <algorithm>

namespace qd::video {

const core::Error ErrPayloadTooSmall("video: carga útil máxima demasiado pequeña");
const core::Error ErrTileTooLarge("video: tesela demasiado grande para fragmentar");

void flushBuffer::Reserve(size_t n) {
  if (n <= cap_) return;
  data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
  cap_ = n;
  len_ = 0;
}

void flushBuffer::Append(std::span<const uint8_t> b) {
  if (len_ + b.size() > cap_) {
    const size_t cap = std::max(len_ + b.size(), 2 * cap_);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    std::copy_n(data_.get(), len_, grown.get());
    data_ = std::move(grown);
    cap_ = cap;
  }
  std::copy(b.begin(), b.end(), data_.get() + len_);
  len_ += b.size();
}

}  // namespace qd::video
