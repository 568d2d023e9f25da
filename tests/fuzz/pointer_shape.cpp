// Fuzz target: the pointer shape channel's messages from the agent, through the console's
// Receiver, whole and as chunks. The input is a series of pieces, each after a two-byte length;
// the first byte of a piece says whether it is a whole message (even) or a chunk payload (odd).
#include "core/payload_kinds.h"
#include "fuzz_check.h"
#include "pointer/receiver.h"

using namespace qd;

namespace {

struct SinkConn final : core::PayloadConn {
  core::Status Send(std::span<const uint8_t> p) override {
    QD_FUZZ_CHECK(p.size() <= core::kMaxPayload);
    return {};
  }
};

void checkShape(const pointer::ShapePtr& s) {
  if (!s) return;
  QD_FUZZ_CHECK(s->W >= 1 && s->W <= capture::kMaxPointerSide);
  QD_FUZZ_CHECK(s->H >= 1 && s->H <= capture::kMaxPointerSide);
  QD_FUZZ_CHECK(s->HotX >= 0 && s->HotX < s->W && s->HotY >= 0 && s->HotY < s->H);
  QD_FUZZ_CHECK(s->Pix.size() == 4 * static_cast<size_t>(s->W) * static_cast<size_t>(s->H));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  SinkConn conn;
  pointer::Receiver r(conn, checkShape);
  while (in.size() > 0) {
    size_t len = static_cast<size_t>(in.U8()) << 8;
    len |= in.U8();
    auto piece = in.Take(len);
    if (piece.empty()) continue;
    if (piece[0] % 2 == 0) {
      r.HandleMessage(piece.subspan(1));
    } else {
      r.Handle(piece.subspan(1));
    }
    checkShape(r.Current());
    QD_FUZZ_CHECK(r.Cached() <= pointer::kCachedShapes);
  }
  return 0;
}
