// Encoding and bounded decoding of the transfer's messages.
#include "transfer/wire.h"

#include <algorithm>

#include "core/bytes.h"

namespace qd::transfer {

// Converts a Msg to bytes and back: a type byte, the id, then a body whose fields depend on the
// type. Marshal and parseBody must list the same fields in the same order for each type, and a new
// type must also enter knownType. The bounds are enforced only when decoding; Marshal writes what
// it is given.
void PutText(core::ByteWriter& w, std::string_view s) {
  w.U16(static_cast<uint16_t>(s.size())).Text(s);
}

std::optional<std::string> GetText(core::ByteReader& r, size_t bound) {
  const uint16_t n = r.U16();
  // The announced length is tested before the bytes are taken, so an oversized text is refused
  // without being copied.
  if (!r.Ok() || n > bound) return std::nullopt;
  auto b = r.Bytes(n);
  if (!r.Ok()) return std::nullopt;
  return std::string(b.begin(), b.end());
}

namespace {

bool knownType(uint8_t t) {
  // MsgType has a fixed underlying type, so casting an unknown byte is well defined; it matches no
  // case and returns false.
  switch (static_cast<MsgType>(t)) {
    case MsgType::kOffer:
    case MsgType::kFetch:
    case MsgType::kAccept:
    case MsgType::kRefuse:
    case MsgType::kCancel:
    case MsgType::kReceived:
    case MsgType::kFailed:
    case MsgType::kData:
    case MsgType::kEnd:
      return true;
  }
  return false;
}

// The fields after type and id; false when malformed.
bool parseBody(core::ByteReader& r, Msg& m) {
  auto text = [&](size_t bound) {
    auto t = GetText(r, bound);
    if (t) m.Text = std::move(*t);
    return t.has_value();
  };
  switch (m.Type) {
    case MsgType::kOffer:
      m.Size = r.U64();
      return r.Ok() && m.Size <= kMaxWireSize && text(kMaxWireName);
    case MsgType::kFetch:
      return text(kMaxWirePath);
    case MsgType::kAccept:
    case MsgType::kCancel:
      return true;
    case MsgType::kRefuse: {
      const uint8_t reason = r.U8();
      // Checked before the cast, so Reason only holds listed values: 0 and 7 are refused, 1 to 6
      // pass.
      if (!r.Ok() || reason < 1 || reason > static_cast<uint8_t>(Refusal::kOther)) return false;
      m.Reason = static_cast<Refusal>(reason);
      return text(kMaxWireText);
    }
    case MsgType::kReceived:
      return text(kMaxWireName);
    case MsgType::kFailed:
      return text(kMaxWireText);
    case MsgType::kData: {
      m.Size = r.U64();
      // Data has no length field: the block is whatever remains, so it must come last. 131072
      // bytes pass, one more is refused.
      auto rest = r.Rest();
      if (!r.Ok() || m.Size > kMaxWireSize || rest.size() > kDataBlock) return false;
      m.Data.assign(rest.begin(), rest.end());
      return true;
    }
    case MsgType::kEnd: {
      auto d = r.Bytes(m.Digest.size());
      if (!r.Ok()) return false;
      std::copy(d.begin(), d.end(), m.Digest.begin());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Marshal(const Msg& m) {
  std::vector<uint8_t> out;
  core::ByteWriter w(out);
  w.U8(static_cast<uint8_t>(m.Type)).U32(m.ID);
  switch (m.Type) {
    case MsgType::kOffer:
      w.U64(m.Size);
      PutText(w, m.Text);
      break;
    case MsgType::kFetch:
    case MsgType::kReceived:
    case MsgType::kFailed:
      PutText(w, m.Text);
      break;
    case MsgType::kRefuse:
      w.U8(static_cast<uint8_t>(m.Reason));
      PutText(w, m.Text);
      break;
    case MsgType::kData:
      w.U64(m.Size).Bytes(m.Data);
      break;
    case MsgType::kEnd:
      w.Bytes(m.Digest);
      break;
    case MsgType::kAccept:
    case MsgType::kCancel:
      break;
  }
  return std::string(out.begin(), out.end());
}

std::optional<Msg> Parse(std::span<const uint8_t> bytes) {
  core::ByteReader r(bytes);
  const uint8_t type = r.U8();
  Msg m;
  m.ID = r.U32();
  // One check covers both reads above. The type is tested before m.Type takes it.
  if (!r.Ok() || !knownType(type) || m.ID == 0) return std::nullopt;
  m.Type = static_cast<MsgType>(type);
  // Leftover bytes make a message malformed: an accept followed by one extra byte is refused.
  if (!parseBody(r, m) || !r.Ok() || r.Remaining() != 0) return std::nullopt;
  return m;
}

bool OnDataChannel(MsgType t) { return t == MsgType::kData || t == MsgType::kEnd; }

std::string_view RefusalWord(Refusal r) {
  switch (r) {
    case Refusal::kPerson:
      return "person";
    case Refusal::kTooLarge:
      return "too_large";
    case Refusal::kNoSpace:
      return "no_space";
    case Refusal::kBusy:
      return "busy";
    case Refusal::kNotFound:
      return "not_found";
    // Leaves the switch to share the final return with values outside the enum.
    case Refusal::kOther:
      break;
  }
  return "other";
}

}  // namespace qd::transfer
