// UTF-8/UTF-16 codecs and the lower-case table.
#include "core/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qd::core {

// Each failure path returns 1 and leaves out at U+FFFD, so a caller that adds the result to its
// position takes up decoding at the very next byte: E2 82 41 gives U+FFFD for E2, U+FFFD for 82
// and then 'A'. The caller must keep pos below s.size(), because the first byte is read without a
// check.
size_t DecodeRune(std::string_view s, size_t pos, char32_t& out) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  size_t n = s.size() - pos;
  uint8_t c0 = b(0);
  out = kReplacementChar;
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  // Tests the length before it reads, so a sequence cut off by the end of s fails here instead of
  // reading past it.
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80, which have a one-byte
  // form. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 1;
    out = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three bytes can also spell values that are not allowed: E0 80 80 would be an overlong zero
    // and ED A0 80 the surrogate U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 1;
    out = r;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F0 80 80 80 is overlong, and F4 90 80 80 would give 0x110000, one past the last code point,
    // so the lead byte alone does not settle the range.
    if (r < 0x10000 || r > 0x10FFFF) return 1;
    out = r;
    return 4;
  }
  return 1;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII has to be passed over here: DecodeRune returns 1 for it too, and the test below takes
    // that length as failure.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 1) return false;  // a multi-byte lead that did not decode
    i += n;
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit and one of four bytes
  // gives two, so there are never more units than bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, r);
    if (r < 0x10000) {
      out.push_back(static_cast<char16_t>(r));
    } else {
      // Leaves 20 bits, ten for each half of the pair. U+1F600 becomes 0xF600, whose upper bits
      // 0x3D give D83D and lower bits 0x200 give DE00.
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    }
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A pair is joined only when a high surrogate is directly followed by a low one. D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step of i skips the second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUTF8(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

namespace {

// A range of upper-case letters: kDelta adds delta to each; kEven/kOdd are alternating pairs
// whose upper case sits on even/odd code points and whose lower case follows it.
enum Mode : uint8_t { kDelta, kEven, kOdd };
// Both ends are inclusive. delta is signed, since some lower-case letters lie below their upper
// case, and is read for kDelta only.
struct CaseRange {
  char32_t lo, hi;
  int32_t delta;
  Mode mode;
};

// ToLower runs a binary search on this table, so the entries must stay sorted by lo and must not
// overlap. Code points in no range are their own lower case. Upper and title case can share a
// target: U+01C4 + 2 and U+01C5 + 1 both arrive at U+01C6.
constexpr CaseRange kLower[] = {
    {0x0041, 0x005A, 32, kDelta},     {0x00C0, 0x00D6, 32, kDelta},
    {0x00D8, 0x00DE, 32, kDelta},     {0x0100, 0x012F, 0, kEven},
    {0x0130, 0x0130, -199, kDelta},   {0x0132, 0x0137, 0, kEven},
    {0x0139, 0x0148, 0, kOdd},        {0x014A, 0x0177, 0, kEven},
    {0x0178, 0x0178, -121, kDelta},   {0x0179, 0x017E, 0, kOdd},
    {0x0181, 0x0181, 210, kDelta},    {0x0182, 0x0185, 0, kEven},
    {0x0186, 0x0186, 206, kDelta},    {0x0187, 0x0188, 0, kOdd},
    {0x0189, 0x018A, 205, kDelta},    {0x018B, 0x018C, 0, kOdd},
    {0x018E, 0x018E, 79, kDelta},     {0x018F, 0x018F, 202, kDelta},
    {0x0190, 0x0190, 203, kDelta},    {0x0191, 0x0192, 0, kOdd},
    {0x0193, 0x0193, 205, kDelta},    {0x0194, 0x0194, 207, kDelta},
    {0x0196, 0x0196, 211, kDelta},    {0x0197, 0x0197, 209, kDelta},
    {0x0198, 0x0199, 0, kEven},       {0x019C, 0x019C, 211, kDelta},
    {0x019D, 0x019D, 213, kDelta},    {0x019F, 0x019F, 214, kDelta},
    {0x01A0, 0x01A5, 0, kEven},       {0x01A6, 0x01A6, 218, kDelta},
    {0x01A7, 0x01A8, 0, kOdd},        {0x01A9, 0x01A9, 218, kDelta},
    {0x01AC, 0x01AD, 0, kEven},       {0x01AE, 0x01AE, 218, kDelta},
    {0x01AF, 0x01B0, 0, kOdd},        {0x01B1, 0x01B2, 217, kDelta},
    {0x01B3, 0x01B6, 0, kOdd},        {0x01B7, 0x01B7, 219, kDelta},
    {0x01B8, 0x01B9, 0, kEven},       {0x01BC, 0x01BD, 0, kEven},
    {0x01C4, 0x01C4, 2, kDelta},      {0x01C5, 0x01C5, 1, kDelta},
    {0x01C7, 0x01C7, 2, kDelta},      {0x01C8, 0x01C8, 1, kDelta},
    {0x01CA, 0x01CA, 2, kDelta},      {0x01CB, 0x01DC, 0, kOdd},
    {0x01DE, 0x01EF, 0, kEven},       {0x01F1, 0x01F1, 2, kDelta},
    {0x01F2, 0x01F5, 0, kEven},       {0x01F6, 0x01F6, -97, kDelta},
    {0x01F7, 0x01F7, -56, kDelta},    {0x01F8, 0x021F, 0, kEven},
    {0x0220, 0x0220, -130, kDelta},   {0x0222, 0x0233, 0, kEven},
    {0x023A, 0x023A, 10795, kDelta},  {0x023B, 0x023C, 0, kOdd},
    {0x023D, 0x023D, -163, kDelta},   {0x023E, 0x023E, 10792, kDelta},
    {0x0241, 0x0242, 0, kOdd},        {0x0243, 0x0243, -195, kDelta},
    {0x0244, 0x0244, 69, kDelta},     {0x0245, 0x0245, 71, kDelta},
    {0x0246, 0x024F, 0, kEven},       {0x0370, 0x0373, 0, kEven},
    {0x0376, 0x0377, 0, kEven},       {0x037F, 0x037F, 116, kDelta},
    {0x0386, 0x0386, 38, kDelta},     {0x0388, 0x038A, 37, kDelta},
    {0x038C, 0x038C, 64, kDelta},     {0x038E, 0x038F, 63, kDelta},
    {0x0391, 0x03A1, 32, kDelta},     {0x03A3, 0x03AB, 32, kDelta},
    {0x03CF, 0x03CF, 8, kDelta},      {0x03D8, 0x03EF, 0, kEven},
    {0x03F4, 0x03F4, -60, kDelta},    {0x03F7, 0x03F8, 0, kOdd},
    {0x03F9, 0x03F9, -7, kDelta},     {0x03FA, 0x03FB, 0, kEven},
    {0x03FD, 0x03FF, -130, kDelta},   {0x0400, 0x040F, 80, kDelta},
    {0x0410, 0x042F, 32, kDelta},     {0x0460, 0x0481, 0, kEven},
    {0x048A, 0x04BF, 0, kEven},       {0x04C0, 0x04C0, 15, kDelta},
    {0x04C1, 0x04CE, 0, kOdd},        {0x04D0, 0x052F, 0, kEven},
    {0x0531, 0x0556, 48, kDelta},     {0x10A0, 0x10C5, 7264, kDelta},
    {0x10C7, 0x10C7, 7264, kDelta},   {0x10CD, 0x10CD, 7264, kDelta},
    {0x13A0, 0x13EF, 38864, kDelta},  {0x13F0, 0x13F5, 8, kDelta},
    {0x1C90, 0x1CBA, -3008, kDelta},  {0x1CBD, 0x1CBF, -3008, kDelta},
    {0x1E00, 0x1E95, 0, kEven},       {0x1E9E, 0x1E9E, -7615, kDelta},
    {0x1EA0, 0x1EFF, 0, kEven},       {0x1F08, 0x1F0F, -8, kDelta},
    {0x1F18, 0x1F1D, -8, kDelta},     {0x1F28, 0x1F2F, -8, kDelta},
    {0x1F38, 0x1F3F, -8, kDelta},     {0x1F48, 0x1F4D, -8, kDelta},
    {0x1F59, 0x1F59, -8, kDelta},     {0x1F5B, 0x1F5B, -8, kDelta},
    {0x1F5D, 0x1F5D, -8, kDelta},     {0x1F5F, 0x1F5F, -8, kDelta},
    {0x1F68, 0x1F6F, -8, kDelta},     {0x1F88, 0x1F8F, -8, kDelta},
    {0x1F98, 0x1F9F, -8, kDelta},     {0x1FA8, 0x1FAF, -8, kDelta},
    {0x1FB8, 0x1FB9, -8, kDelta},     {0x1FBA, 0x1FBB, -74, kDelta},
    {0x1FBC, 0x1FBC, -9, kDelta},     {0x1FC8, 0x1FCB, -86, kDelta},
    {0x1FCC, 0x1FCC, -9, kDelta},     {0x1FD8, 0x1FD9, -8, kDelta},
    {0x1FDA, 0x1FDB, -100, kDelta},   {0x1FE8, 0x1FE9, -8, kDelta},
    {0x1FEA, 0x1FEB, -112, kDelta},   {0x1FEC, 0x1FEC, -7, kDelta},
    {0x1FF8, 0x1FF9, -128, kDelta},   {0x1FFA, 0x1FFB, -126, kDelta},
    {0x1FFC, 0x1FFC, -9, kDelta},     {0x2126, 0x2126, -7517, kDelta},
    {0x212A, 0x212A, -8383, kDelta},  {0x212B, 0x212B, -8262, kDelta},
    {0x2132, 0x2132, 28, kDelta},     {0x2160, 0x216F, 16, kDelta},
    {0x2183, 0x2183, 1, kDelta},      {0x24B6, 0x24CF, 26, kDelta},
    {0x2C00, 0x2C2F, 48, kDelta},     {0x2C60, 0x2C60, 1, kDelta},
    {0x2C62, 0x2C62, -10743, kDelta}, {0x2C63, 0x2C63, -3814, kDelta},
    {0x2C64, 0x2C64, -10727, kDelta}, {0x2C67, 0x2C6C, 0, kOdd},
    {0x2C6D, 0x2C6D, -10780, kDelta}, {0x2C6E, 0x2C6E, -10749, kDelta},
    {0x2C6F, 0x2C6F, -10783, kDelta}, {0x2C70, 0x2C70, -10782, kDelta},
    {0x2C72, 0x2C73, 0, kEven},       {0x2C75, 0x2C76, 0, kOdd},
    {0x2C7E, 0x2C7F, -10815, kDelta}, {0x2C80, 0x2CE3, 0, kEven},
    {0x2CEB, 0x2CEE, 0, kOdd},        {0x2CF2, 0x2CF3, 0, kEven},
    {0xA640, 0xA66D, 0, kEven},       {0xA680, 0xA69B, 0, kEven},
    {0xA722, 0xA72F, 0, kEven},       {0xA732, 0xA76F, 0, kEven},
    {0xA779, 0xA77C, 0, kOdd},        {0xA77D, 0xA77D, -35332, kDelta},
    {0xA77E, 0xA787, 0, kEven},       {0xA78B, 0xA78C, 0, kOdd},
    {0xA78D, 0xA78D, -42280, kDelta}, {0xA790, 0xA793, 0, kEven},
    {0xA796, 0xA7A9, 0, kEven},       {0xFF21, 0xFF3A, 32, kDelta},
    {0x10400, 0x10427, 40, kDelta},
};

}  // namespace

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Finds the first range that starts above r; the one before it is the only range that can hold
  // r. For U+00D7 that is 00C0 to 00D6, whose hi is below r, so r comes back unchanged.
  auto it = std::upper_bound(std::begin(kLower), std::end(kLower), r,
                             [](char32_t c, const CaseRange& cr) { return c < cr.lo; });
  if (it == std::begin(kLower)) return r;
  const CaseRange& cr = *(it - 1);
  if (r > cr.hi) return r;
  switch (cr.mode) {
    case kDelta:
      // Worked out in signed arithmetic because delta can be negative: U+0178 is 376, and 376 -
      // 121 = 255, which is U+00FF.
      return static_cast<char32_t>(static_cast<int32_t>(r) + cr.delta);
    case kEven:
      // The parity test leaves the lower-case half of a pair alone: U+0100 becomes U+0101, and
      // U+0101 stays.
      return (r % 2 == 0) ? r + 1 : r;
    case kOdd:
      return (r % 2 == 1) ? r + 1 : r;
  }
  return r;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The two strings run in parallel: the index of a character in kNamed picks its letter in
  // kLetters, so both must keep the same order and length.
  static constexpr std::string_view kNamed = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (r == kReplacementChar && n == 1) {  // an invalid byte (a real U+FFFD takes 3)
      const auto b = static_cast<uint8_t>(s[i]);
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (r == '"' || r == '\\') {
      out += {'\\', static_cast<char>(r)};
    } else if (size_t k = r < 0x20 ? kNamed.find(static_cast<char>(r)) : kNamed.npos;
               k != kNamed.npos) {
      out += {'\\', kLetters[k]};
    } else if (r < 0x20 || r == 0x7f) {
      // Both cases are below 0x80, so two digits are enough; NUL, which is not in kNamed, becomes
      // \x00.
      out += {'\\', 'x', kHex[r >> 4], kHex[r & 0xF]};
    } else if ((r >= 0x80 && r < 0xa0) || r == 0x2028 || r == 0x2029 || r == 0xfeff) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Characters that change how the text around them is shown without being shown themselves: the
// line and paragraph separators and Unicode's format characters (bidirectional embeddings,
// overrides and isolates, which can reorder a whole line; zero-width and invisible characters;
// tags), as of Unicode 15.
bool invisibleFormat(char32_t r) {
  if (r < 0xAD) return false;
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

}  // namespace

std::string PrintableUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, r);
    bool control = r < 0x20 || (r >= 0x7f && r < 0xa0) || invisibleFormat(r);
    AppendUTF8(out, control ? kReplacementChar : r);
  }
  return out;
}

// The result can differ in length from s, so byte offsets do not carry over: U+0130 shrinks from
// two bytes to the one of 'i', while U+023A grows from two to three as U+2C65.
std::string ToLowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // The length tells an invalid byte from an encoded U+FFFD, which takes three bytes. Passing
    // the invalid one to AppendUTF8 would replace it by EF BF BD.
    if (r == kReplacementChar && n == 1 && static_cast<uint8_t>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // keep an invalid byte as it is
    } else {
      AppendUTF8(out, ToLower(r));
    }
    i += n;
  }
  return out;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// UTF-8 sequences.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s, so the underlying text must outlive it. Text that is all white
// space leaves start at s.size() and gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, r);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  // p goes back over at most three continuation bytes, the most a sequence has, and never before
  // start. For 'a' and U+3000 (61 E3 80 80) it goes from 3 to 1, the length 3 reaches end, and end
  // becomes 1.
  while (end > start) {
    // Step back to the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<uint8_t>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    char32_t r;
    size_t n = DecodeRune(s, p, r);
    // For a space followed by a stray 80, p lands on the space, but n is 1 and p + 1 is not end.
    // Without this test the space would pass as the last character and the stray byte would be cut
    // off with it.
    if (p + n != end) {  // not a well-formed last character: not white space
      break;
    }
    if (!IsSpace(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string JSONQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, r);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else {
          AppendUTF8(out, r);
        }
    }
  }
  return out + "\"";
}

}  // namespace qd::core
