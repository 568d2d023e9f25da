// UTF-8 validation and decoding, UTF-8 ⇄ UTF-16 conversion, Unicode lower case and trimming.
// Invalid input is never rejected by the converters: each bad byte or unpaired surrogate
// becomes U+FFFD, so text from outside cannot break them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qd::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Decodes the character at s[pos]; returns its length in bytes (at least 1 while pos < size).
// An invalid sequence yields U+FFFD with length 1.
size_t DecodeRune(std::string_view s, size_t pos, char32_t& out);

// Appends the UTF-8 form of r; an invalid code point (a surrogate, beyond U+10FFFF) appends U+FFFD.
void AppendUTF8(std::string& out, char32_t r);

std::u16string UTF8ToUTF16(std::string_view s);
std::string UTF16ToUTF8(std::u16string_view s);

// Unicode simple lower case of one character (Latin, Greek, Cyrillic, Armenian, Georgian and
// the other scripts with case in the Basic Multilingual Plane, and Deseret).
char32_t ToLower(char32_t r);
// Lower case of a UTF-8 text; invalid bytes are kept as they are.
std::string ToLowerUTF8(std::string_view s);

// Text from a peer made safe to show or log: invalid sequences, control characters (C0, DEL,
// C1), the line and paragraph separators and the invisible format characters (bidirectional
// overrides and isolates, zero-width characters, tags) become U+FFFD, so it can neither break
// the encoding, move a terminal's cursor, start a line of its own nor reorder the line it is in.
std::string PrintableUTF8(std::string_view s);

// The text in double quotes with special characters escaped, for messages that show a value as
// given: quote and backslash, \a \b \f \n \r \t \v, other control characters as \xNN (below
// U+0080) or \uNNNN, and each invalid byte as \xNN. Printable characters stay as they are.
std::string Quote(std::string_view s);

// The text as a JSON string in double quotes: quote, backslash, \n \r \t and other control
// characters (C0 and DEL, as \u00NN) escaped, every other character kept, and each invalid byte
// replaced by U+FFFD, so that the result is always valid UTF-8 JSON.
std::string JSONQuote(std::string_view s);

// Whether r is Unicode white space.
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace qd::core
