// JSON values located in the text as received, without converting them: the signal payload is
// relayed as the bytes its sender wrote, whatever numbers it holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qd::protocol {

// The end of the JSON value (RFC 8259) that starts exactly at text[pos], or none when no valid
// value starts there, a string in it is not UTF-8, or it nests deeper than maxDepth. Numbers are
// checked against the grammar only, so 1e400 and integers of any length are values.
std::optional<size_t> scanValue(std::string_view text, size_t pos, int maxDepth);

// Whether text is one JSON value, with optional white space around it.
bool validJSON(std::string_view text, int maxDepth);

// One member of an object: its name as written between the quotes (escapes not decoded) and
// the bounds of its value in the text.
struct rawMember {
  std::string_view name;
  size_t begin = 0;
  size_t end = 0;
};

// The members of text when it is one JSON object (white space around allowed), in order and
// with repeats; none when it is not.
std::optional<std::vector<rawMember>> scanObject(std::string_view text, int maxDepth);

}  // namespace qd::protocol
