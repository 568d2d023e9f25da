// The console's side of the pointer shape channel: reassembles messages, keeps the shapes seen in
// a bounded cache and the one shown now.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "capture/pointer.h"
#include "channel/reliable.h"
#include "core/payload_conn.h"

namespace qd::pointer {

// Shapes kept for references: twice what the sender refers to, so that a sender's reference
// finds its shape even when some of its messages were superseded on the way.
inline constexpr size_t kCachedShapes = 64;
// … and at most this many bytes of pixels (sixteen of the largest shapes), the shown one aside.
inline constexpr size_t kCachedBytes = 16 * 4 * 256 * 256;

using ShapePtr = std::shared_ptr<const capture::PointerShape>;

// Thread-safe: one mutex guards the cache; onShape runs outside it, on the task calling Handle.
class Receiver {
 public:
  using ShapeFn = std::function<void(ShapePtr)>;

  // conn (for acknowledgements) must outlive the object; onShape may be absent.
  Receiver(core::PayloadConn& conn, ShapeFn onShape);

  // Takes one 'P' chunk; anything else or malformed is ignored.
  void Handle(std::span<const uint8_t> payload);
  // Takes one whole message: a valid shape is cached and shown, a reference to a cached shape
  // shows it; a malformed message or a reference to an unknown shape changes nothing. The cache
  // drops the shapes shown longest ago beyond kCachedShapes or kCachedBytes.
  void HandleMessage(std::span<const uint8_t> msg);

  // The shape shown now; null before the first.
  ShapePtr Current() const;
  size_t Cached() const;

 private:
  ShapeFn onShape_;
  mutable std::mutex mu_;
  std::list<ShapePtr> cache_;  // most recently shown first
  size_t bytes_ = 0;           // pixels held in cache_
  ShapePtr current_;
  channel::Reliable rel_;  // last: destroyed first, while the rest still lives
};

}  // namespace qd::pointer
