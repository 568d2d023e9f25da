// Parsing of the control payloads; every length is checked before a byte is read.
#include "video/proto.h"

namespace qd::video {

const core::Error ErrBadPacket("video: paquete inválido");

double Feedback::LossRate() const {
  const uint64_t total = static_cast<uint64_t>(Received) + Lost;
  if (total == 0) return 0;
  return static_cast<double>(Lost) / static_cast<double>(total);
}

bool IsVideo(std::span<const uint8_t> payload) {
  return !payload.empty() && payload[0] >= 0x10 && payload[0] <= 0x22;
}

core::Result<Feedback> parseFeedback(std::span<const uint8_t> payload) {
  if (payload.size() < 17) return core::Fail(ErrBadPacket);
  const uint8_t* p = payload.data();
  return Feedback{core::GetU32(p + 1), core::GetU32(p + 5), core::GetU32(p + 9),
                  core::GetU32(p + 13)};
}

core::Result<TileList> parseTileList(std::span<const uint8_t> payload) {
  if (payload.size() < 3) return core::Fail(ErrBadPacket);
  const size_t count = core::GetU16(payload.data() + 1);
  if (payload.size() < 3 + 2 * count) return core::Fail(ErrBadPacket);
  return TileList(payload.data() + 3, count);
}

}  // namespace qd::video
