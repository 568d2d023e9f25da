// Standard base64 (with padding) and hexadecimal text forms of bytes. Decoders are strict:
// anything that is not the canonical form of some bytes is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::core {

std::string Base64Encode(std::span<const uint8_t> bytes);
// None for a wrong length, a character outside the alphabet, misplaced padding or non-zero
// bits under the padding.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; none for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace qd::core
