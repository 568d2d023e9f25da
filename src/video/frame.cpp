// The tile buffer, the packetization errors, and the parsers of tile fragments and frame ends.
#include "video/frame.h"

#include <algorithm>

#include "video/proto.h"

namespace qd::video {

// Grows the byte buffers that hold tile JPEGs and reads back the two payload shapes that Packetize
// writes. Both parsers check the fixed length first and step over the kind byte. Their results
// view the payload instead of copying it.
const core::Error ErrPayloadTooSmall("video: carga útil máxima demasiado pequeña");
const core::Error ErrTileTooLarge("video: tesela demasiado grande para fragmentar");

void flushBuffer::Reserve(size_t n) {
  if (n <= cap_) return;
  // The old bytes are not carried over, so the length must return to zero with the new block.
  data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
  cap_ = n;
  len_ = 0;
}

void flushBuffer::Append(std::span<const uint8_t> b) {
  if (len_ + b.size() > cap_) {
    // Doubling keeps repeated appends cheap: with 100 of 100 bytes used, adding 10 allocates 200,
    // but adding 150 allocates 250.
    const size_t cap = std::max(len_ + b.size(), 2 * cap_);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    std::copy_n(data_.get(), len_, grown.get());
    data_ = std::move(grown);
    cap_ = cap;
  }
  std::copy(b.begin(), b.end(), data_.get() + len_);
  len_ += b.size();
}

core::Result<TileFragment> parseTileFragment(std::span<const uint8_t> payload) {
  // Covers every header field, so a header-only payload passes with empty Data, as Packetize sends
  // for an empty tile.
  if (payload.size() < static_cast<size_t>(TileHeaderSize)) return core::Fail(ErrBadPacket);
  core::ByteReader r(payload.subspan(1));
  TileFragment f;
  f.Header.Seq = r.U32();
  f.Header.Tile = r.U16();
  f.Header.W = r.U16();
  f.Header.H = r.U16();
  f.Header.TileSize = r.U16();
  f.Header.Frag = r.U16();
  f.Header.Frags = r.U16();
  f.Header.Scale = r.U8();
  f.Data = r.Rest();
  return f;
}

core::Result<FrameEnd> parseFrameEnd(std::span<const uint8_t> payload) {
  if (payload.size() < static_cast<size_t>(FrameEndHeaderSize)) return core::Fail(ErrBadPacket);
  core::ByteReader r(payload.subspan(1));
  FrameEnd e;
  e.Seq = r.U32();
  e.CapturedMicros = static_cast<int64_t>(r.U64());
  const size_t m = r.U16();
  e.Tiles = r.Bytes(2 * m);
  // Catches a list shorter than its count announces: m = 3 needs 21 bytes.
  if (!r.Ok()) return core::Fail(ErrBadPacket);
  return e;
}

}  // namespace qd::video
