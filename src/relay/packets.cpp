// Relay control packet forms.
#include "relay/packets.h"

namespace qd::relay {

namespace {
// Builds and takes apart packets made of a four-byte prefix, a code byte and text that runs to the
// end without a terminator or length, so an exactly 5-byte packet has empty text.
constexpr uint8_t kMagic[4] = {'Q', 'D', 'R', '1'};
}

std::vector<uint8_t> BuildBind(std::string_view token) { return BuildAnswer(kCodeBind, token); }

std::vector<uint8_t> BuildAnswer(uint8_t code, std::string_view reason) {
  std::vector<uint8_t> p(std::begin(kMagic), std::end(kMagic));
  p.push_back(code);
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}

bool IsControl(std::span<const uint8_t> p) {
  return p.size() >= 5 && std::equal(std::begin(kMagic), std::end(kMagic), p.begin());
}

control parseControl(std::span<const uint8_t> p) {
  return {p[4], std::string(p.begin() + 5, p.end())};
}

}  // namespace qd::relay
