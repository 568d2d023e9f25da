// Encoding and checking of the pointer shape channel's messages.
#include "pointer/proto.h"

#include <vector>

#include "core/bytes.h"
#include "core/payload_kinds.h"

namespace qd::pointer {

// Turns pointer shapes and references into flat byte messages and back. Both kinds begin with the
// type byte and the 64-bit id, so ParseMessage reads these first and then branches on the type;
// whatever fails a check yields ErrBadMessage.
const core::Error ErrBadMessage("pointer: mensaje no válido");

namespace {

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Sides and hotspot are cut to 16 bits unchecked, so the shape must already be within the limits
// that ParseMessage applies. A 32×32 shape takes 17 + 4096 = 4113 bytes.
std::string MarshalShape(const capture::PointerShape& s) {
  std::vector<uint8_t> out;
  out.reserve(kShapeHeader + s.Pix.size());
  core::ByteWriter(out)
      .U8(kTypeShape)
      .U64(s.ID)
      .U16(static_cast<uint16_t>(s.W))
      .U16(static_cast<uint16_t>(s.H))
      .U16(static_cast<uint16_t>(s.HotX))
      .U16(static_cast<uint16_t>(s.HotY))
      .Bytes(s.Pix);
  return text(out);
}

std::string MarshalRef(uint64_t id) {
  std::vector<uint8_t> out;
  core::ByteWriter(out).U8(kTypeRef).U64(id);
  return text(out);
}

core::Result<Message> ParseMessage(std::span<const uint8_t> msg) {
  core::ByteReader r(msg);
  const uint8_t type = r.U8();
  Message m;
  m.ID = r.U64();
  // One check covers both reads above, so a message too short for type and id ends here.
  if (!r.Ok()) return core::Fail(ErrBadMessage);
  if (type == kTypeRef) {
    if (r.Remaining() != 0) return core::Fail(ErrBadMessage);
    return m;
  }
  if (type != kTypeShape) return core::Fail(ErrBadMessage);
  capture::PointerShape s;
  s.ID = m.ID;
  s.W = r.U16();
  s.H = r.U16();
  s.HotX = r.U16();
  s.HotY = r.U16();
  // The pixel count must match exactly, neither short nor with bytes left over: a 32×32 shape
  // needs 4096 remaining.
  if (!r.Ok() || s.W < 1 || s.H < 1 || s.W > capture::kMaxPointerSide ||
      s.H > capture::kMaxPointerSide || s.HotX >= s.W || s.HotY >= s.H ||
      r.Remaining() != 4 * static_cast<size_t>(s.W) * static_cast<size_t>(s.H)) {
    return core::Fail(ErrBadMessage);
  }
  auto pix = r.Rest();
  s.Pix.assign(pix.begin(), pix.end());
  m.Shape = std::move(s);
  return m;
}

channel::ReliableOptions ChannelOptions() {
  channel::ReliableOptions o;
  o.ChunkKind = core::kinds::PointerChunk;
  o.AckKind = core::kinds::PointerAck;
  o.MaxMessage = kMaxMessage;
  o.Ordered = false;
  return o;
}

}  // namespace qd::pointer
