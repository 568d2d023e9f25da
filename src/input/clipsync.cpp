// Clipboard synchronisation: texts cut at character boundaries over the reliable channel.
#include "input/clipsync.h"

#include <utility>

#include "core/utf8.h"
#include "input/proto.h"

namespace qd::input {
std::string_view ValidPrefix(std::string_view s, size_t limit) {
  // Decoding the view cut at the limit makes a character split by the cut fail at its first
  // byte, so one pass finds the longest valid prefix.
  std::string_view v = s.substr(0, limit);
  size_t i = 0;
  while (i < v.size()) {
    if (static_cast<uint8_t>(v[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = core::DecodeRune(v, i, r);
    if (n == 1) break;
    i += n;
  }
  return v.substr(0, i);
}

namespace {

channel::ReliableOptions clipOptions(int maxPayload) {
  channel::ReliableOptions o;
  o.ChunkKind = KindClipChunk;
  o.AckKind = KindClipAck;
  o.MaxPayload = maxPayload <= 0 ? kClipDefaultPayload : maxPayload;
  o.MaxMessage = kClipMaxText;
  o.MaxChunks = kClipMaxChunks;
  o.Window = kClipWindow;
  o.Resend = kClipResend;
  o.GiveUp = kClipGiveUp;
  o.Tick = kClipTick;
  return o;
}

}  // namespace

ClipSync::ClipSync(Conn& conn, int maxPayload, DeliverFn deliver, core::Clock& clock)
    : rel_(
          conn, clipOptions(maxPayload),
          [deliver = std::move(deliver)](std::string text) {
            // Invalid text counts as delivered (it is acknowledged) but never reaches the owner.
            if (deliver && core::ValidUTF8(text)) deliver(std::move(text));
          },
          clock) {}

std::unique_ptr<ClipSync> NewClipSync(Conn& conn, int maxPayload, ClipSync::DeliverFn deliver,
                                      core::Clock& clock) {
  return std::make_unique<ClipSync>(conn, maxPayload, std::move(deliver), clock);
}

void ClipSync::Send(std::string text, DoneFn done) {
  // The other side accepts at most kClipMaxChunks chunks, so a small limit cuts a long text.
  const size_t most = rel_.MaxMessage();
  if (text.size() > most) text.resize(ValidPrefix(text, most).size());
  (void)rel_.Send(std::move(text), std::move(done));
}

}  // namespace qd::input
