// An encoded frame and its wire form: tile fragments (kind 0x10) followed by one frame end
// (kind 0x11). All integers big-endian.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"

namespace qd::video {

inline constexpr uint8_t KindTileFragment = 0x10;
inline constexpr uint8_t KindFrameEnd = 0x11;
inline constexpr int TileHeaderSize = 18;
inline constexpr int FrameEndHeaderSize = 15;

// Packetize was given a maximum payload with no room for tile data.
extern const core::Error ErrPayloadTooSmall;
// A tile needs more fragments than the 16-bit fragment count can number.
extern const core::Error ErrTileTooLarge;

// A byte buffer that the JPEG compressor writes into directly: capacity is reserved once, the
// contents are replaced by each compression, and emptying keeps the capacity.
class flushBuffer {
 public:
  // Makes room for at least n bytes, dropping the contents when it has to grow.
  void Reserve(size_t n);
  void Append(std::span<const uint8_t> b);
  void Reset() { len_ = 0; }
  uint8_t* Data() { return data_.get(); }
  size_t Cap() const { return cap_; }
  size_t Len() const { return len_; }
  // Sets the length after an outside writer filled Data(); n ≤ Cap().
  void SetLen(size_t n) { len_ = n; }
  std::span<const uint8_t> Bytes() const { return {data_.get(), len_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// One encoding: the tiles that must reach the technician this time. Tiles and tileData share
// storage with the encoder, so a Frame is valid until the next encoding on the same encoder.
struct Frame {
  uint32_t Seq = 0;
  int W = 0;  // picture size at full resolution, whatever the scale
  int H = 0;
  std::chrono::system_clock::time_point Captured;  // when the encoding began (wall clock)
  std::span<const uint16_t> Tiles;                 // in sending order
  int Changed = 0;  // how many of the first entries of Tiles changed pixels
  int64_t Bytes = 0;
  int Quality = 0;
  int Scale = 1;
  int Refined = 0;                        // how many of the last entries of Tiles are refinements
  int64_t RefineBytes = 0;                // their share of Bytes
  std::span<const flushBuffer> tileData;  // entry t holds tile t's JPEG when t is listed
  // Entry t is tile t's scale when t is listed; empty: every tile is at Scale.
  std::span<const uint8_t> tileScale;
  int tileSize = 0;
  core::Duration EncodeDur{};

  // Cuts the frame into payloads of at most maxPayload bytes and hands each to emit
  // (core::Status(std::span<const uint8_t>)), synchronously and in sending order: every tile's
  // fragments, then the frame end. The span handed to emit points into buf, which is reused for
  // the next payload; keeping buf between frames avoids an allocation per frame. The first error
  // of emit ends the frame (no frame end is sent) and is returned.
  template <class Emit>
  core::Status Packetize(int maxPayload, Emit&& emit, std::vector<uint8_t>& buf) const;
  template <class Emit>
  core::Status Packetize(int maxPayload, Emit&& emit) const {
    std::vector<uint8_t> buf;
    return Packetize(maxPayload, std::forward<Emit>(emit), buf);
  }

  // The frame's capture time as signed microseconds since the Unix epoch.
  int64_t CapturedMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Captured.time_since_epoch())
        .count();
  }
};

// The 18-byte header of a tile fragment.
struct tileHeader {
  uint32_t Seq = 0;
  uint16_t Tile = 0;
  uint16_t W = 0;
  uint16_t H = 0;
  uint16_t TileSize = 0;
  uint16_t Frag = 0;
  uint16_t Frags = 0;
  uint8_t Scale = 1;

  void put(uint8_t* p) const {
    p[0] = KindTileFragment;
    core::PutU32(p + 1, Seq);
    core::PutU16(p + 5, Tile);
    core::PutU16(p + 7, W);
    core::PutU16(p + 9, H);
    core::PutU16(p + 11, TileSize);
    core::PutU16(p + 13, Frag);
    core::PutU16(p + 15, Frags);
    p[17] = Scale;
  }
};

// A tile fragment as read by the technician's console: the header and a view of its data.
struct TileFragment {
  tileHeader Header;
  std::span<const uint8_t> Data;  // valid while the payload's bytes are
};
// At least the 18-byte header; the kind byte is not examined.
core::Result<TileFragment> parseTileFragment(std::span<const uint8_t> payload);

// A frame end as read by the console: Tiles views the payload (2 bytes per index).
struct FrameEnd {
  uint32_t Seq = 0;
  int64_t CapturedMicros = 0;
  std::span<const uint8_t> Tiles;
  size_t Count() const { return Tiles.size() / 2; }
  uint16_t Tile(size_t i) const { return core::GetU16(Tiles.data() + 2 * i); }
};
// At least 15 + 2·m bytes; the kind byte is not examined.
core::Result<FrameEnd> parseFrameEnd(std::span<const uint8_t> payload);

// How many tile indices a frame end of this maximum payload lists for a frame of n tiles.
inline size_t frameEndCount(size_t n, int maxPayload) {
  const size_t room = static_cast<size_t>(maxPayload - FrameEndHeaderSize) / 2;
  return n < room ? n : room;
}

template <class Emit>
core::Status Frame::Packetize(int maxPayload, Emit&& emit, std::vector<uint8_t>& buf) const {
  if (maxPayload <= TileHeaderSize) return core::Fail(ErrPayloadTooSmall);
  const size_t L = static_cast<size_t>(maxPayload);
  const size_t C = L - TileHeaderSize;
  buf.resize(L);
  uint8_t* p = buf.data();
  tileHeader h;
  h.Seq = Seq;
  h.W = static_cast<uint16_t>(W);
  h.H = static_cast<uint16_t>(H);
  h.TileSize = static_cast<uint16_t>(tileSize);
  h.Scale = static_cast<uint8_t>(Scale);
  for (uint16_t t : Tiles) {
    const std::span<const uint8_t> d = tileData[t].Bytes();
    const size_t n = d.size();
    const size_t frags = n == 0 ? 1 : (n + C - 1) / C;
    if (frags > 0xFFFF) return core::Fail(ErrTileTooLarge);
    h.Tile = t;
    if (!tileScale.empty()) h.Scale = tileScale[t];
    h.Frags = static_cast<uint16_t>(frags);
    for (size_t f = 0; f < frags; ++f) {
      const size_t from = f * C;
      const size_t len = std::min(C, n - std::min(n, from));
      h.Frag = static_cast<uint16_t>(f);
      h.put(p);
      if (len > 0) std::copy_n(d.data() + from, len, p + TileHeaderSize);
      if (core::Status s = emit(std::span<const uint8_t>(p, TileHeaderSize + len)); !s) return s;
    }
  }
  const size_t m = frameEndCount(Tiles.size(), maxPayload);
  p[0] = KindFrameEnd;
  core::PutU32(p + 1, Seq);
  core::PutU64(p + 5, static_cast<uint64_t>(CapturedMicros()));
  core::PutU16(p + 13, static_cast<uint16_t>(m));
  for (size_t i = 0; i < m; ++i) core::PutU16(p + FrameEndHeaderSize + 2 * i, Tiles[i]);
  return emit(std::span<const uint8_t>(p, FrameEndHeaderSize + 2 * m));
}

}  // namespace qd::video
