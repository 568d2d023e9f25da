// Fuzz target: clipboard chunks and acknowledgements from the peer, through ClipSync. The input
// is a series of payloads, each after a two-byte length; the first byte picks the payload limit.
#include "core/clock.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "input/clipsync.h"

using namespace qd;

namespace {

struct SinkConn final : core::PayloadConn {
  size_t max = 0;
  core::Status Send(std::span<const uint8_t> p) override {
    QD_FUZZ_CHECK(p.size() <= max);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  int maxPayload = 10 + in.U8() * 8;
  SinkConn conn;
  conn.max = static_cast<size_t>(maxPayload);
  core::FakeClock clock;
  size_t delivered = 0;
  {
    input::ClipSync clip(
        conn, maxPayload,
        [&](std::string text) {
          // What reaches the local clipboard is bounded and valid UTF-8.
          QD_FUZZ_CHECK(text.size() <= input::kClipMaxText);
          QD_FUZZ_CHECK(core::ValidUTF8(text));
          ++delivered;
        },
        clock);
    clip.Send("texto local «ñ»");
    while (in.size() > 0) {
      size_t len = static_cast<size_t>(in.U8()) << 8;
      len |= in.U8();
      clip.Handle(in.Take(len));
      (void)clip.pump();
      clock.Advance(input::kClipTick);
    }
  }
  return 0;
}
