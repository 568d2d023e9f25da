// Routing of the technician's payloads.
#include "agent/dispatch.h"

#include <string_view>

#include "core/payload_kinds.h"
#include "input/proto.h"
#include "video/proto.h"

namespace qd::agent {

// Tests the payload against one kind after another; the first match ends the routing even when its
// target is absent, so a dropped payload never reaches a later test. dispatchLoop feeds it from
// recv, one payload at a time on the calling thread. Nothing is kept between payloads.
void dispatchPayload(std::span<const uint8_t> p, const dispatchTargets& t) {
  if (p.empty()) return;
  if (video::IsVideo(p)) {
    if (t.video) t.video(p);
    return;
  }
  if (input::IsClip(p)) {
    if (t.clip) t.clip(p);
    return;
  }
  if (input::IsInput(p)) {
    if (t.input) t.input(p);
    return;
  }
  if (input::IsSelectMonitor(p)) {
    if (!t.select) return;
    auto index = input::ParseSelectMonitor(p);
    if (index) t.select(*index);
    return;
  }
  if (p[0] == core::kinds::Capabilities) {
    if (t.caps) t.caps(p);
    return;
  }
  if (p[0] == core::kinds::FileChunk || p[0] == core::kinds::FileAck ||
      p[0] == core::kinds::FileDataChunk || p[0] == core::kinds::FileDataAck ||
      p[0] == core::kinds::ListChunk || p[0] == core::kinds::ListAck) {
    if (t.files) t.files(p);
    return;
  }
  if (p[0] == core::kinds::PointerAck) {
    if (t.pointer) t.pointer(p);
    return;
  }
  static constexpr std::string_view kPing = core::kinds::Ping;
  if (p.size() >= kPing.size() &&
      std::string_view(reinterpret_cast<const char*>(p.data()), kPing.size()) == kPing) {
    // The answer is the pong word followed by the probe's remaining bytes unchanged: "ping7" comes
    // back as "pong7". Taking kPing.size() bytes of Pong relies on both words being equally long.
    std::vector<uint8_t> pong(core::kinds::Pong, core::kinds::Pong + kPing.size());
    pong.insert(pong.end(), p.begin() + kPing.size(), p.end());
    if (t.send) t.send(pong);  // a failed answer is the prober's to notice
    return;
  }
  static constexpr std::string_view kPong = core::kinds::Pong;
  if (t.pong && p.size() >= kPong.size() &&
      std::string_view(reinterpret_cast<const char*>(p.data()), kPong.size()) == kPong) {
    t.pong(p);
  }
}

// Each target runs to its end before the next recv, so a slow one holds up the payloads behind it.
void dispatchLoop(const std::function<core::Result<std::vector<uint8_t>>()>& recv,
                  const dispatchTargets& t) {
  for (;;) {
    auto p = recv();
    if (!p) return;
    dispatchPayload(*p, t);
  }
}

}  // namespace qd::agent
