// The generated test source: a desktop-like picture (gradient, a text window, a moving square and
// a blinking bar) on two fake monitors, standing in for the screen when there is no display.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture.h"

namespace qd::capture {

// Returned by SelectMonitor for an index outside -1 … 1.
extern const core::Error ErrSyntheticMonitor;
// Returned by Capture and SelectMonitor when the picture cannot be allocated (huge sizes).
extern const core::Error ErrSyntheticMemory;

// Thread-safe: one mutex guards everything, so the sender may capture while another task lists
// or switches monitors. A monitor switch keeps the frame counter, so the animation goes on.
class Synthetic final : public Capturer, public MultiMonitor {
 public:
  // The first fake monitor is w × h (both positive), the second lies to its right at 4/5 of its
  // size. Monitor 0 is selected.
  Synthetic(int w, int h);

  core::Result<const RGBA*> Capture() override;
  core::Status Close() override { return {}; }
  std::string Name() const override { return "synthetic"; }

  std::vector<MonitorInfo> Monitors() override;
  Point Origin() override;
  core::Status SelectMonitor(int index) override;
  int Selected() override;

  // Edge of the moving square in pixels (default 160); 0 or less, or the picture width or more,
  // turns it off.
  void SetMotion(int edge);
  int Motion();
  // When set, every pixel changes on every frame.
  void SetFullMotion(bool on);
  bool FullMotion();

 private:
  void rebuild();
  void monSize(int& w, int& h) const;

  std::mutex mu_;
  std::unique_ptr<RGBA> img_;  // the picture handed out; reallocated only by Capture
  RGBA bg_;   // the selection's background, rebuilt on a switch
  int64_t frame_ = 0;
  int motion_ = 160;
  bool fullMotion_ = false;
  int baseW_;
  int baseH_;
  std::vector<MonitorInfo> monitors_;
  int selected_ = 0;
};

std::unique_ptr<Synthetic> NewSynthetic(int w, int h);

}  // namespace qd::capture
