// The console's pointer shapes: the cache of shapes by identifier and the current one.
#include "pointer/receiver.h"

#include <algorithm>

#include "pointer/proto.h"

namespace qd::pointer {

// Passes chunks to the reliable channel, whose whole messages come back to HandleMessage; this
// updates the cache and the current shape under mu_ and calls onShape_ once the lock is released.
// Shapes are shared and constant, so one dropped from the cache lives on for whoever still holds
// it.
Receiver::Receiver(core::PayloadConn& conn, ShapeFn onShape)
    : onShape_(std::move(onShape)), rel_(conn, ChannelOptions(), [this](std::string m) {
        HandleMessage({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
      }) {}

void Receiver::Handle(std::span<const uint8_t> payload) { rel_.Handle(payload); }

void Receiver::HandleMessage(std::span<const uint8_t> msg) {
  auto m = ParseMessage(msg);
  if (!m) return;
  ShapePtr shown;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(cache_.begin(), cache_.end(),
                           [&](const ShapePtr& s) { return s->ID == m->ID; });
    if (m->Shape) {
      // A shape under a known identifier replaces it: the newest pixels win.
      if (it != cache_.end()) {
        bytes_ -= (*it)->Pix.size();
        cache_.erase(it);
      }
      bytes_ += m->Shape->Pix.size();
      cache_.push_front(std::make_shared<const capture::PointerShape>(std::move(*m->Shape)));
      // The shape just added is at the front and is never dropped, even if it alone exceeds
      // kCachedBytes.
      while (cache_.size() > kCachedShapes || (cache_.size() > 1 && bytes_ > kCachedBytes)) {
        bytes_ -= cache_.back()->Pix.size();
        cache_.pop_back();
      }
    } else {
      if (it == cache_.end()) return;
      cache_.splice(cache_.begin(), cache_, it);
    }
    // Pointers are compared, not identifiers: a reference to the current shape calls nothing,
    // while a shape sent whole again is a new object and is reported.
    if (current_ == cache_.front()) return;
    current_ = shown = cache_.front();
  }
  if (onShape_) onShape_(shown);
}

ShapePtr Receiver::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

size_t Receiver::Cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace qd::pointer
