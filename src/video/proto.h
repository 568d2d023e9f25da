// The technician's video control payloads: feedback (0x20), key-frame request (0x21) and tile
// request (0x22), and the test that routes video payloads to the sender.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/payload_kinds.h"

namespace qd::video {

inline constexpr uint8_t KindFeedback = core::kinds::Feedback;
inline constexpr uint8_t KindKeyFrameRequest = core::kinds::KeyFrameRequest;
inline constexpr uint8_t KindTileRequest = core::kinds::TileRequest;

// A control payload too short for what it announces.
extern const core::Error ErrBadPacket;

// A reception report: four words; the agent reads only Received and Lost.
struct Feedback {
  uint32_t Word0 = 0;
  uint32_t Received = 0;
  uint32_t Lost = 0;
  uint32_t Word3 = 0;

  // Lost / (Received + Lost), 0 when both are 0 (summed in 64 bits, so it never wraps).
  double LossRate() const;
};

// The tile indices of a tile request, read in place from the payload (no copy, no allocation).
// Valid while the payload's bytes are.
class TileList {
 public:
  TileList() = default;
  TileList(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint16_t operator[](size_t i) const { return core::GetU16(p_ + 2 * i); }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// True for a non-empty payload whose kind lies in 0x10 … 0x22 (the kinds the agent sends, the
// control kinds, and the unassigned values between them, which the sender ignores).
bool IsVideo(std::span<const uint8_t> payload);

// At least 17 bytes; further bytes are ignored.
core::Result<Feedback> parseFeedback(std::span<const uint8_t> payload);

// At least 3 + 2·count bytes; further bytes are ignored.
core::Result<TileList> parseTileList(std::span<const uint8_t> payload);

// The console's side: the control payloads it sends.
std::vector<uint8_t> MarshalFeedback(const Feedback& f);
std::vector<uint8_t> MarshalKeyFrameRequest();
// At most (maxPayload − 3) / 2 indices are written; the count says how many.
std::vector<uint8_t> MarshalTileRequest(std::span<const uint16_t> tiles,
                                        int maxPayload = static_cast<int>(core::kMaxPayload));

}  // namespace qd::video
