// The session's screen source: a synthetic picture of the -synthetic size, else the platform's
// screen capturer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "capture/capture.h"
#include "core/error.h"

namespace qd::agent {

// The largest side of a synthetic picture: what the wire's 16-bit sizes can carry.
inline constexpr int kMaxSyntheticSide = 65535;

// "WIDTHxHEIGHT" with both sides in 1…65535; otherwise the error "-synthetic inválido: %q".
core::Result<std::pair<int, int>> parseSyntheticSize(std::string_view text);

// Opens the platform's screen (capture::NewScreenCapturer in the program).
using screenFactory = std::function<core::Result<std::unique_ptr<capture::Capturer>>()>;

// The screen when text is empty, else the synthetic picture. Never throws: a picture too large
// to allocate is reported as an error.
core::Result<std::unique_ptr<capture::Capturer>> openCapturer(std::string_view text,
                                                              const screenFactory& screen);

}  // namespace qd::agent
