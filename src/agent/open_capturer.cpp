// Parsing the synthetic size and opening the screen source.
#include "agent/open_capturer.h"

#include <fmt/format.h>

#include <charconv>
#include <new>

#include "capture/synthetic.h"
#include "core/utf8.h"

namespace qd::agent {

namespace {
// A decimal side in 1…kMaxSyntheticSide taking the whole of s.
bool parseSide(std::string_view s, int& out) {
  // Five characters are enough for 65535 and keep the value within int; "00640" passes as 640,
  // "000640" is refused for its length.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Five digits can still exceed the limit: 99999 parses and is refused here, as is 0.
  return ec == std::errc() && end == s.data() + s.size() && out > 0 && out <= kMaxSyntheticSide;
}
}  // namespace

core::Result<std::pair<int, int>> parseSyntheticSize(std::string_view text) {
  size_t x = text.find('x');
  int w = 0, h = 0;
  // The npos test must come first: without an 'x', x + 1 wraps to 0 and "640" would be read as
  // 640x640. In "640x480x2" the height text is "480x2", which parseSide refuses.
  if (x == std::string_view::npos || !parseSide(text.substr(0, x), w) ||
      !parseSide(text.substr(x + 1), h)) {
    return core::Fail(core::Error(fmt::format("-synthetic inválido: {}", core::Quote(text))));
  }
  return std::pair{w, h};
}

core::Result<std::unique_ptr<capture::Capturer>> openCapturer(std::string_view text,
                                                              const screenFactory& screen) {
  if (text.empty()) return screen();
  auto size = parseSyntheticSize(text);
  if (!size) return core::Fail(size.error());
  try {
    return std::unique_ptr<capture::Capturer>(capture::NewSynthetic(size->first, size->second));
  } catch (const std::bad_alloc&) {
    // Sizes within the limits can still be huge: 65535x65535 is 4294836225 pixels.
    return core::Fail(core::Error(fmt::format("capture: no hay memoria para una imagen de {}x{}",
                                              size->first, size->second)));
  }
}

}  // namespace qd::agent
