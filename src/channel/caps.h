// The capability exchange at the start of a session: each end tells the other which optional
// channels it speaks, so that neither sends a channel the other would not understand.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/payload_conn.h"

namespace qd::channel {

// Payload: kind 'C', version, flags, channel bits (u32).
inline constexpr size_t kCapsSize = 7;
inline constexpr uint8_t kCapsVersion = 1;
inline constexpr uint8_t kCapsHaveYours = 1;  // flag: the sender has the receiver's capabilities
inline constexpr uint8_t kCapsSettled = 2;    // flag: … and knows the receiver has its own
inline constexpr core::Duration kCapsEvery = std::chrono::milliseconds(250);
inline constexpr int kCapsTries = 40;  // then the other end is taken to speak none

// Channel bits.
inline constexpr uint32_t kChannelFiles = 1u << 0;         // file transfer (kinds F, G, H, I)
inline constexpr uint32_t kChannelPointerShape = 1u << 1;  // the pointer's image ('P', 'Q')
inline constexpr uint32_t kChannelListing = 1u << 2;       // folder listing ('L', 'M')

// The payload announcing own channels; haveYours when the peer's have been received, settled
// when besides the peer has confirmed it has ours.
std::vector<uint8_t> CapsPayload(uint32_t own, bool haveYours, bool settled);

// Thread-safe: one mutex guards the state; payloads are sent outside it. Handle is called by the
// payload dispatcher, pump (or Run) on a task of the owner's.
class Capabilities {
 public:
  // conn must outlive the object.
  Capabilities(core::PayloadConn& conn, uint32_t own, core::Clock& clock = core::SystemClock());

  // Takes one 'C' payload; anything else, a short one or version 0 is ignored. Later versions
  // may append bytes, which are skipped.
  void Handle(std::span<const uint8_t> payload);

  // Sends own capabilities when due: at once, then every kCapsEvery until the peer's have come
  // and the peer has confirmed it has ours, at most kCapsTries times (a peer that answers
  // nothing speaks none). An announcement that is not yet settled is answered on the next pass
  // at least kCapsEvery / 5 after the last one (so a flood gets few answers).
  core::Status pump();

  // pump every kCapsEvery / 5 until the context ends, or until the tries ran out unheard; once
  // nothing more is due, only a new announcement from the peer wakes it.
  void Run(const core::Context& ctx);

  // The peer's channels: none until its announcement arrived.
  uint32_t Peer() const;
  // Whether the peer's announcement arrived (an end that speaks none never sends one).
  bool Heard() const;
  // Whether the peer speaks every channel in bits.
  bool PeerSpeaks(uint32_t bits) const { return bits != 0 && (Peer() & bits) == bits; }
  // Whether nothing more needs sending.
  bool Settled() const;

 private:
  bool settled() const;  // mu_ held
  bool quiet() const;    // nothing will be due until the peer announces again; mu_ held

  core::PayloadConn& conn_;
  const uint32_t own_;
  core::Clock& clock_;

  mutable std::mutex mu_;
  std::optional<uint32_t> peer_;
  bool peerHasOurs_ = false;
  bool answerDue_ = false;
  int tries_ = 0;
  std::optional<core::TimePoint> lastSent_;
  core::Chan<bool> answer_{1};  // an announcement to answer arrived
};

}  // namespace qd::channel
