// Relay control packets: "QDR1", a code byte, then the token (bind) or a reason (refusal).
// Peer packets begin with "QDP1", so the two never collide.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::relay {

inline constexpr uint8_t kCodeBind = 1;
inline constexpr uint8_t kCodeAccepted = 2;
inline constexpr uint8_t kCodeRefused = 3;

// "QDR1", code 1, the token byte for byte.
std::vector<uint8_t> BuildBind(std::string_view token);

// The relay's answer: "QDR1", code (2 or 3), then the reason of a refusal.
std::vector<uint8_t> BuildAnswer(uint8_t code, std::string_view reason = {});

// Whether a datagram is a relay control packet: at least 5 bytes starting with "QDR1".
bool IsControl(std::span<const uint8_t> packet);

// The code byte of a control packet, and what follows it as text.
struct control {
  uint8_t code;
  std::string rest;
};
control parseControl(std::span<const uint8_t> packet);  // packet must satisfy IsControl

}  // namespace qd::relay
