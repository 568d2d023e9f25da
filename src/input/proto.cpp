// Input payload formats: the batch parser and the encoders of the agent's short reports.
#include "input/proto.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/bytes.h"
#include "core/utf8.h"
#include "input/clipsync.h"

namespace qd::input {

// Turns the payloads of the input family into bytes and back, with free functions that share no
// state. The Marshal functions put the kind byte first and saturate or cut most values that do not
// fit their field, while the Parse functions check lengths and return either a complete value or
// an error. MarshalBatch and parseEvents are the two halves of one format: the first writes the
// header and the records, the second gets only the bytes after the header. The record sizes are
// stated in eventBodySize, in EventSize and in the writing switch, so a new event type has to be
// added to all of them and to the parsing switch.
const core::Error ErrBadPacket("input: paquete inválido");
const core::Error ErrBadMonitorPacket("input: paquete de monitores inválido");

namespace {

// Body size by event type byte, built once; -1 marks a type that is not in the table. For text
// the value is the minimum (the length byte); the real body is 1 + L.
constexpr std::array<int8_t, 256> eventBodySize = [] {
  std::array<int8_t, 256> t{};
  // Zero is a real size here (EventReleaseAll has no body), so the zero-filled array alone could
  // not tell an unknown type from an empty one.
  t.fill(-1);
  t[EventMove] = 4;
  t[EventButton] = 6;
  t[EventScroll] = 4;
  t[EventKey] = 3;
  t[EventText] = 1;
  t[EventReleaseAll] = 0;
  return t;
}();

// Undoes the cast in clampS16: 0xFFFE on the wire becomes -2.
int16_t signed16(uint16_t v) { return static_cast<int16_t>(v); }

}  // namespace

core::Result<std::vector<Event>> parseEvents(std::span<const uint8_t> data, int n) {
  // A negative count would turn into a huge size_t in the reserve below. Zero is valid and gives
  // an empty list.
  if (n < 0) return core::Fail(ErrBadPacket);
  std::vector<Event> events;
  events.reserve(static_cast<size_t>(n));
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    // Guards the type byte, and also keeps the unsigned subtraction for avail from wrapping below
    // zero.
    if (pos >= data.size()) return core::Fail(ErrBadPacket);
    uint8_t type = data[pos];
    int size = eventBodySize[type];
    if (size < 0) return core::Fail(ErrBadPacket);
    const uint8_t* b = data.data() + pos + 1;
    size_t avail = data.size() - pos - 1;
    // This one test covers all the fixed bodies, so their cases read b without further checks.
    // Text has only its length byte covered and must test again.
    if (avail < static_cast<size_t>(size)) return core::Fail(ErrBadPacket);
    Event& e = events.emplace_back();
    e.Type = type;
    switch (type) {
      case EventMove:
        e.X = core::GetU16(b);
        e.Y = core::GetU16(b + 2);
        break;
      case EventButton:
        e.X = core::GetU16(b);
        e.Y = core::GetU16(b + 2);
        e.Button = b[4];
        e.Down = b[5] != 0;
        // Only buttons 1 to 5 pass. Any other value refuses the whole batch, including the events
        // already parsed.
        if (e.Button < ButtonLeft || e.Button > ButtonForward) return core::Fail(ErrBadPacket);
        break;
      case EventScroll:
        e.DX = signed16(core::GetU16(b));
        e.DY = signed16(core::GetU16(b + 2));
        break;
      case EventKey:
        e.HID = core::GetU16(b);
        e.Down = b[2] != 0;
        break;
      case EventText: {
        size_t len = b[0];
        // The body is the length byte plus the text, so a length of 5 needs 6 available bytes.
        if (len > kMaxEventText || avail < 1 + len) return core::Fail(ErrBadPacket);
        std::string_view text(reinterpret_cast<const char*>(b + 1), len);
        if (!core::ValidUTF8(text)) return core::Fail(ErrBadPacket);
        e.Text.assign(text);
        // Replaces the table's minimum with the real body size; otherwise the next record would be
        // read from inside the text.
        size = static_cast<int>(1 + len);
        break;
      }
      default:  // release all: no body
        break;
    }
    // Steps over the type byte and the body: a four-byte text moves pos by 1 + 1 + 4 = 6.
    pos += 1 + static_cast<size_t>(size);
  }
  return events;
}

// Saturating instead of casting keeps an out-of-range coordinate at the nearest edge: 70000 gives
// 65535, where a plain cast would give 4464, and -5 gives 0.
uint16_t clampU16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

std::vector<uint8_t> MarshalCursor(int x, int y) {
  std::vector<uint8_t> out;
  out.reserve(6);
  core::ByteWriter(out).U8(KindCursor).U16(clampU16(x)).U16(clampU16(y)).U8(1);
  return out;
}

std::vector<uint8_t> MarshalState(bool allowed, bool locked, bool clipboard, bool elevated) {
  return {KindState, static_cast<uint8_t>(allowed), static_cast<uint8_t>(locked),
          static_cast<uint8_t>(clipboard), static_cast<uint8_t>(elevated)};
}

// The secret's length is not checked here, but ParseGrant accepts only 18 bytes in all, so the
// caller must pass exactly 16.
std::vector<uint8_t> MarshalGrant(std::span<const uint8_t> secret, bool control) {
  std::vector<uint8_t> out;
  out.reserve(secret.size() + 2);
  core::ByteWriter(out).U8(KindGrant).Bytes(secret).U8(control ? 1 : 0);
  return out;
}

std::vector<uint8_t> MarshalRevoke() { return {KindRevoke}; }

std::vector<uint8_t> MarshalLinkProof(uint8_t method, std::span<const uint8_t> proof) {
  std::vector<uint8_t> out;
  out.reserve(2 + proof.size());
  core::ByteWriter(out).U8(KindLinkProof).U8(method).Bytes(proof);
  return out;
}

std::vector<uint8_t> MarshalMonitors(std::span<const Monitor> monitors, int selected) {
  // The count travels in one byte: listing more entries than it can say would make the peer
  // read the rest of the list as garbage.
  const size_t count = std::min<size_t>(monitors.size(), 255);
  std::vector<uint8_t> out;
  // An entry takes 11 bytes besides its name: index, primary flag, four 16-bit numbers and the
  // name's length. Names come on top, so the vector may still grow.
  out.reserve(3 + count * 11);
  core::ByteWriter w(out);
  w.U8(KindMonitors).U8(static_cast<uint8_t>(selected)).U8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const Monitor& m = monitors[i];
    // The cut keeps the length byte truthful, though it may split a character; ParseMonitors drops
    // the broken tail.
    std::string_view name = std::string_view(m.Name).substr(0, 255);  // a byte cut
    w.U8(static_cast<uint8_t>(m.Index)).U8(m.Primary ? 1 : 0);
    w.U16(clampU16(m.X)).U16(clampU16(m.Y)).U16(clampU16(m.W)).U16(clampU16(m.H));
    w.U8(static_cast<uint8_t>(name.size())).Text(name);
  }
  return out;
}

core::Result<int> ParseSelectMonitor(std::span<const uint8_t> payload) {
  if (payload.size() != 2) return core::Fail(ErrBadMonitorPacket);
  // Going through int8_t first is what turns 0xFF into -1, the whole desktop, instead of 255.
  return static_cast<int>(static_cast<int8_t>(payload[1]));
}

// Must agree with what MarshalBatch writes, because InputSender::Send uses it to decide how many
// events fit in a payload. A move is 1 + 4 = 5 bytes. The default covers EventReleaseAll and
// unknown types, for which only the type byte is written.
size_t EventSize(const Event& e) {
  switch (e.Type) {
    case EventMove:
    case EventScroll:
      return 5;
    case EventButton:
      return 7;
    case EventKey:
      return 4;
    case EventText:
      return 2 + std::min(e.Text.size(), kMaxEventText);
    default:
      return 1;
  }
}

namespace {

// Saturates, then keeps the two's complement bits: -40000 becomes -32768 and travels as 0x8000.
uint16_t clampS16(int v) {
  return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
}

}  // namespace

std::vector<uint8_t> MarshalBatch(uint32_t seq, std::span<const Event> events) {
  // The count has one byte, so events past the 255th are left out. InputSender::Send closes its
  // groups at 255 and loses none.
  const size_t n = std::min<size_t>(events.size(), 255);
  std::vector<uint8_t> out;
  size_t size = kBatchHeader;
  for (size_t i = 0; i < n; ++i) size += EventSize(events[i]);
  out.reserve(size);
  core::ByteWriter w(out);
  // These fields make up kBatchHeader: 1 byte of kind, 4 of sequence number and 1 of count.
  w.U8(KindInput).U32(seq).U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const Event& e = events[i];
    w.U8(e.Type);
    switch (e.Type) {
      case EventMove:
        w.U16(clampU16(e.X)).U16(clampU16(e.Y));
        break;
      case EventButton:
        w.U16(clampU16(e.X)).U16(clampU16(e.Y)).U8(e.Button).U8(e.Down ? 1 : 0);
        break;
      case EventScroll:
        w.U16(clampS16(e.DX)).U16(clampS16(e.DY));
        break;
      case EventKey:
        w.U16(e.HID).U8(e.Down ? 1 : 0);
        break;
      case EventText: {
        // Uses the same limit as EventSize, so the size reserved above stays exact.
        std::string_view t = std::string_view(e.Text).substr(0, kMaxEventText);
        w.U8(static_cast<uint8_t>(t.size())).Text(t);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

core::Result<uint32_t> ParseAck(std::span<const uint8_t> payload) {
  // The size is tested first so that an empty payload is never indexed. Bytes after the fifth are
  // ignored.
  if (payload.size() < 5 || payload[0] != KindAck) return core::Fail(ErrBadPacket);
  return core::GetU32(payload.data() + 1);
}

core::Result<Cursor> ParseCursor(std::span<const uint8_t> payload) {
  if (payload.size() < 6 || payload[0] != KindCursor) return core::Fail(ErrBadPacket);
  return Cursor{core::GetU16(payload.data() + 1), core::GetU16(payload.data() + 3),
                payload[5] != 0};
}

core::Result<StateReport> ParseState(std::span<const uint8_t> payload) {
  if (payload.size() < 4 || payload[0] != KindState) return core::Fail(ErrBadPacket);
  // The fifth byte is read only if present, so a four-byte report yields Elevated false.
  return StateReport{payload[1] != 0, payload[2] != 0, payload[3] != 0,
                     payload.size() > 4 && payload[4] != 0};
}

core::Result<LinkProof> ParseLinkProof(std::span<const uint8_t> payload) {
  if (payload.size() < 2 || payload[0] != KindLinkProof) return core::Fail(ErrBadPacket);
  // Zero stands for an unknown method, which is refused below. A signature payload is therefore 66
  // bytes and a grant proof 34.
  const size_t want = payload[1] == ProofSignature ? 64 : payload[1] == ProofGrant ? 32 : 0;
  if (want == 0 || payload.size() != 2 + want) return core::Fail(ErrBadPacket);
  return LinkProof{payload[1], {payload.begin() + 2, payload.end()}};
}

core::Result<Grant> ParseGrant(std::span<const uint8_t> payload) {
  if (payload.size() != 18 || payload[0] != KindGrant) return core::Fail(ErrBadPacket);
  return Grant{{payload.begin() + 1, payload.begin() + 17}, payload[17] != 0};
}

core::Result<MonitorList> ParseMonitors(std::span<const uint8_t> payload) {
  if (payload.empty() || payload[0] != KindMonitors) return core::Fail(ErrBadMonitorPacket);
  core::ByteReader r(payload.subspan(1));
  MonitorList list;
  list.Selected = static_cast<int8_t>(r.U8());
  const size_t count = r.U8();
  // Reads are not checked one by one: the loop stops when the reader is no longer Ok, and the test
  // after it discards the partial list.
  for (size_t i = 0; i < count && r.Ok(); ++i) {
    Monitor m;
    m.Index = r.U8();
    m.Primary = r.U8() != 0;
    m.X = r.U16();
    m.Y = r.U16();
    m.W = r.U16();
    m.H = r.U16();
    // The inner read runs first, taking the length byte that says how many name bytes follow.
    auto name = r.Bytes(r.U8());
    std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    m.Name.assign(ValidPrefix(text, text.size()));
    list.Monitors.push_back(std::move(m));
  }
  if (!r.Ok()) return core::Fail(ErrBadMonitorPacket);
  return list;
}

std::vector<uint8_t> MarshalSelectMonitor(int index) {
  // ParseSelectMonitor reverses this cast. An index of 128 would come back as -128, hence the
  // limit of 127.
  return {KindSelectMonitor, static_cast<uint8_t>(static_cast<int8_t>(index))};
}

// The range also takes in acknowledgements, cursor and state reports, so a true result does not
// mean a batch; Receiver::Handle still tests for KindInput.
bool IsInput(std::span<const uint8_t> p) { return !p.empty() && p[0] >= '0' && p[0] <= '3'; }
bool IsClip(std::span<const uint8_t> p) { return !p.empty() && (p[0] == '4' || p[0] == '5'); }
bool IsSelectMonitor(std::span<const uint8_t> p) { return !p.empty() && p[0] == '9'; }

}  // namespace qd::input
