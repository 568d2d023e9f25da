// Fuzz target: the console's video receiver fed the agent's tile fragments and frame ends (a
// series of payloads, each after a two-byte length); what it asks back must be well formed.
#include "capture/image.h"
#include "core/clock.h"
#include "fuzz_check.h"
#include "video/proto.h"
#include "video/receiver.h"

using namespace qd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  core::FakeClock clock;
  video::VideoReceiver rx(clock);
  while (in.size() > 0) {
    size_t len = static_cast<size_t>(in.U8()) << 8;
    len |= in.U8();
    rx.Handle(in.Take(len));
    clock.Advance(video::kTileRetry);
    for (const auto& p : rx.Poll()) {
      QD_FUZZ_CHECK(video::IsVideo(p));
      if (p[0] == video::KindFeedback) QD_FUZZ_CHECK(video::parseFeedback(p).has_value());
      if (p[0] == video::KindTileRequest) QD_FUZZ_CHECK(video::parseTileList(p).has_value());
    }
  }
  capture::RGBA shot;
  if (rx.Snapshot(shot)) QD_FUZZ_CHECK(rx.Complete());
  return 0;
}
