// The system clipboard as the clipboard bridge sees it: plain text in and out, and optionally
// the platform's change counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::clipboard {

// Get and Set may be called from different tasks at the same time; the implementation copes with
// the platform letting only one holder open the clipboard at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's plain text in UTF-8; the empty text when it holds no text at all.
  virtual core::Result<std::string> Get() = 0;
  // A short name of the backend.
  virtual std::string Name() const = 0;
  // Replaces the clipboard's content with this UTF-8 text.
  virtual core::Status Set(std::string_view text) = 0;
};

// Offered by backends whose platform counts clipboard changes, so that a poller reads the text
// only when it changed.
class Sequencer {
 public:
  virtual ~Sequencer() = default;
  virtual uint32_t Seq() = 0;
};

// The Sequencer that this clipboard also offers, or null.
inline Sequencer* AsSequencer(Clipboard& c) { return dynamic_cast<Sequencer*>(&c); }

}  // namespace qd::clipboard
