// Parsing of the control payloads; every length is checked before a byte is read.
#include "video/proto.h"

#include <algorithm>

namespace qd::video {

// Converts control payloads between bytes and values, for both the agent and the console. Each
// payload starts with a kind byte, which IsVideo tests for routing and the parsers skip
// unexamined. Lengths are checked before any field is read.
const core::Error ErrBadPacket("video: paquete inválido");

double Feedback::LossRate() const {
  const uint64_t total = static_cast<uint64_t>(Received) + Lost;
  if (total == 0) return 0;
  return static_cast<double>(Lost) / static_cast<double>(total);
}

bool IsVideo(std::span<const uint8_t> payload) {
  // The empty test must come first, since payload[0] needs at least one byte.
  return !payload.empty() && payload[0] >= core::kinds::TileFragment &&
         payload[0] <= core::kinds::TileRequest;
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
  // The count is the sender's claim, so it is checked against the real size: 4 tiles need 11
  // bytes.
  if (payload.size() < 3 + 2 * count) return core::Fail(ErrBadPacket);
  return TileList(payload.data() + 3, count);
}

std::vector<uint8_t> MarshalFeedback(const Feedback& f) {
  std::vector<uint8_t> out;
  out.reserve(17);
  core::ByteWriter(out).U8(KindFeedback).U32(f.Word0).U32(f.Received).U32(f.Lost).U32(f.Word3);
  return out;
}

std::vector<uint8_t> MarshalKeyFrameRequest() { return {KindKeyFrameRequest}; }

std::vector<uint8_t> MarshalTileRequest(std::span<const uint16_t> tiles, int maxPayload) {
  // A limit of 10 leaves room for (10 - 3) / 2 = 3 indices. The guard keeps a limit below 3 from
  // turning negative and converting to a huge size_t.
  const size_t room = maxPayload > 3 ? static_cast<size_t>(maxPayload - 3) / 2 : 0;
  // The 0xFFFF cap keeps n within the 16-bit count field.
  const size_t n = std::min({tiles.size(), room, size_t{0xFFFF}});
  std::vector<uint8_t> out;
  out.reserve(3 + 2 * n);
  core::ByteWriter w(out);
  w.U8(KindTileRequest).U16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) w.U16(tiles[i]);
  return out;
}

}  // namespace qd::video
