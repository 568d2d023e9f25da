// The messages of the pointer shape channel, carried whole by a reliable channel of kinds 'P'
// (chunks) and 'Q' (acknowledgements): a shape, or a reference to a shape sent earlier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture/pointer.h"
#include "channel/reliable.h"
#include "core/error.h"

namespace qd::pointer {

// Shape: type 1, id (8), width (2), height (2), hot x (2), hot y (2), then width·height·4 bytes
// of straight RGBA, rows from the top. Reference: type 2, id (8).
inline constexpr uint8_t kTypeShape = 1;
inline constexpr uint8_t kTypeRef = 2;
inline constexpr size_t kShapeHeader = 17;
inline constexpr size_t kRefSize = 9;
inline constexpr size_t kMaxMessage =
    kShapeHeader + 4 * static_cast<size_t>(capture::kMaxPointerSide) * capture::kMaxPointerSide;

// "pointer: mensaje no válido": bad type, size, dimensions or hotspot.
extern const core::Error ErrBadMessage;

std::string MarshalShape(const capture::PointerShape& s);
std::string MarshalRef(uint64_t id);

// A shape (Shape set) or a reference (only ID). Sides must be 1…kMaxPointerSide, the pixels
// exactly as many as the sides give and the hotspot inside; the ID is taken as sent.
struct Message {
  uint64_t ID = 0;
  std::optional<capture::PointerShape> Shape;
};
core::Result<Message> ParseMessage(std::span<const uint8_t> msg);

// The reliable channel both ends use: a newer message supersedes an unfinished one, since only
// the latest shape matters.
channel::ReliableOptions ChannelOptions();

}  // namespace qd::pointer
