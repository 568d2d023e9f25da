// Base64 and hex codecs.
#include "core/encoding.h"

#include <array>

namespace qd::core {
namespace {

// Converts bytes to base64 or hexadecimal text and back. The encoders accept any input, while the
// decoders give up with nullopt at the first fault. Base64 works on groups of three bytes and four
// characters, packed into a 24-bit number; kB64 maps values to characters and kB64Table, built
// from it at compile time, maps them back.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeB64Table() {
  std::array<int8_t, 256> t{};
  // -1 marks characters outside the alphabet, '=' included; 0 would not do, as it is the value of
  // 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Bytes 4D 61 6E make 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = b.size() - i;
  // One byte left fills two characters, the second with four zero bits at its end: 4D becomes
  // "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts in the last group only; elsewhere '=' fails the table lookup.
    if (last && s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits, so the first byte stays at bits 16 to 23.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int8_t d = kB64Table[static_cast<uint8_t>(s[i + k])];
      if (d < 0) return std::nullopt;  // also '=' anywhere but the end
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad == 2) {
      // "TR==" gives 0x4D1000 and is refused, because the byte 4D must be written "TQ==".
      if (v & 0xFFFF) return std::nullopt;  // non-canonical bits under the padding
      break;
    }
    out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad == 1) {
      if (v & 0xFF) return std::nullopt;
      break;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace qd::core
