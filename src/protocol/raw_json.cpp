// A validating scanner for JSON text that reports where values lie instead of building them.
#include "protocol/raw_json.h"

#include "core/utf8.h"

namespace qd::protocol {
namespace {

// Walks the text by recursive descent: the scan routines take the index where a value starts and
// return the index just past it, or none at the first violation, so the caller carries on from
// there. scan picks a routine by the first byte, and scanContainer calls scan back for its
// elements with one level of depth less. Nothing is kept between calls, and member names are views
// into the caller's text, which must outlive them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// t[i] is the opening quote.
std::optional<size_t> scanString(std::string_view t, size_t i) {
  const size_t start = ++i;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      if (!core::ValidUTF8(t.substr(start, i - start))) return std::nullopt;
      return i + 1;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= t.size()) return std::nullopt;
    if (std::string_view("\"\\/bfnrt").find(t[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    // i is at the 'u', so the fourth hex digit sits at i + 4 and must lie inside the text.
    if (t[i] != 'u' || i + 4 >= t.size()) return std::nullopt;
    for (size_t k = 1; k <= 4; ++k) {
      if (!isHex(t[i + k])) return std::nullopt;
    }
    i += 5;
  }
  return std::nullopt;
}

std::optional<size_t> scanNumber(std::string_view t, size_t i) {
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "012" the scan stops after the 0, and validJSON then refuses
  // the "12" left over.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::nullopt;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return std::nullopt;
  }
  return i;
}

std::optional<size_t> scanLiteral(std::string_view t, size_t i, std::string_view word) {
  if (t.substr(i, word.size()) != word) return std::nullopt;
  return i + word.size();
}

std::optional<size_t> scan(std::string_view t, size_t i, int depthLeft,
                           std::vector<rawMember>* members);

// t[i] is '{' or '['; members, when given, receives the object's members.
std::optional<size_t> scanContainer(std::string_view t, size_t i, int depthLeft,
                                    std::vector<rawMember>* members) {
  // Only containers use up depth: with a limit of 1, [] passes and [[]] fails.
  if (depthLeft <= 0) return std::nullopt;
  const bool object = t[i] == '{';
  const char close = object ? '}' : ']';
  i = skipSpace(t, i + 1);
  // The empty container is accepted here only; after a comma the loop demands another value, so
  // [1,] fails.
  if (i < t.size() && t[i] == close) return i + 1;
  for (;;) {
    rawMember m;
    if (object) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      auto nameEnd = scanString(t, i);
      if (!nameEnd) return std::nullopt;
      // Drops both quotes: in {"ab":1} the name opens at 1 and nameEnd is 5, giving 2 bytes from
      // index 2.
      m.name = t.substr(i + 1, *nameEnd - i - 2);
      i = skipSpace(t, *nameEnd);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      i = skipSpace(t, i + 1);
    }
    // Passing nullptr keeps the members of nested objects out of the outer object's list.
    auto end = scan(t, i, depthLeft - 1, nullptr);
    if (!end) return std::nullopt;
    if (object && members) {
      m.begin = i;
      m.end = *end;
      members->push_back(m);
    }
    i = skipSpace(t, *end);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == close) return i + 1;
    if (t[i] != ',') return std::nullopt;
    i = skipSpace(t, i + 1);
  }
}

std::optional<size_t> scan(std::string_view t, size_t i, int depthLeft,
                           std::vector<rawMember>* members) {
  if (i >= t.size()) return std::nullopt;
  switch (t[i]) {
    case '{':
    case '[':
      return scanContainer(t, i, depthLeft, members);
    case '"':
      return scanString(t, i);
    case 't':
      return scanLiteral(t, i, "true");
    case 'f':
      return scanLiteral(t, i, "false");
    case 'n':
      return scanLiteral(t, i, "null");
    default:
      return scanNumber(t, i);
  }
}

}  // namespace

std::optional<size_t> scanValue(std::string_view text, size_t pos, int maxDepth) {
  return scan(text, pos, maxDepth, nullptr);
}

bool validJSON(std::string_view text, int maxDepth) {
  auto end = scan(text, skipSpace(text, 0), maxDepth, nullptr);
  return end && skipSpace(text, *end) == text.size();
}

std::optional<std::vector<rawMember>> scanObject(std::string_view text, int maxDepth) {
  const size_t i = skipSpace(text, 0);
  // scan would also accept an array or a scalar and leave the list empty, so the brace is required
  // first.
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<rawMember> members;
  auto end = scan(text, i, maxDepth, &members);
  if (!end || skipSpace(text, *end) != text.size()) return std::nullopt;
  return members;
}

}  // namespace qd::protocol
