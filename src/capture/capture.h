// The capture contracts: Capturer (a picture of the shared area per call) and MultiMonitor (the
// monitor list and the choice of area), with the coordinate conventions both follow.
//
// Coordinates. Desktop coordinates have the primary monitor's top-left at (0, 0), so monitors to
// its left or above are negative. Relative coordinates are desktop coordinates minus the top-left
// of the virtual desktop's bounding rectangle and are never negative. Everything these interfaces
// hand out is relative. Picture coordinates are pixels of the captured picture, (0, 0) at its
// top-left; picture + Origin() = relative.
#pragma once

#include <string>
#include <vector>

#include "capture/image.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"

namespace qd::capture {

// One monitor. Name is "Monitor %d" with Index + 1.
struct MonitorInfo {
  int Index = 0;
  std::string Name;
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The source of pictures for the video sender. Capture is called by one task (the sender's);
// the picture returned belongs to the capturer, every pixel has A = 255, and it is overwritten by
// the next Capture, so the caller finishes with it before capturing again. Close frees the
// operating-system resources; it is called once, when the session ends.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual core::Result<const RGBA*> Capture() = 0;
  virtual core::Status Close() = 0;
  // Short name of the back end for the status line ("gdi", "synthetic").
  virtual std::string Name() const = 0;
};

// Monitor choice, answered by capturers that can show one monitor or the whole virtual desktop
// (find it with AsMultiMonitor). Every operation may be called from any task at any time; the
// implementation serialises it with Capture.
class MultiMonitor {
 public:
  virtual ~MultiMonitor() = default;
  // The monitors, positions relative.
  virtual std::vector<MonitorInfo> Monitors() = 0;
  // Top-left of the captured area, relative.
  virtual Point Origin() = 0;
  // -1 selects the whole virtual desktop, 0 … count-1 one monitor.
  virtual core::Status SelectMonitor(int index) = 0;
  virtual int Selected() = 0;
};

// The capturer's MultiMonitor side, or null when it has none.
inline MultiMonitor* AsMultiMonitor(Capturer* c) { return dynamic_cast<MultiMonitor*>(c); }

// Change knowledge, answered by capturers that learn from the system whether anything was drawn
// on the captured area (find it with AsChangeHint). Asked by the task that captures, after a
// Capture that succeeded, about the picture that Capture returned.
class ChangeHint {
 public:
  virtual ~ChangeHint() = default;
  // True only when that picture is the one the capture before it returned, untouched: the same
  // area and size, nothing drawn on it since, and no failure in between. False whenever in doubt.
  // Drawn does not mean changed, so false says nothing about the pixels.
  virtual bool UnchangedSinceLast() = 0;
};

// The capturer's ChangeHint side, or null when it has none.
inline ChangeHint* AsChangeHint(Capturer* c) { return dynamic_cast<ChangeHint*>(c); }

// Change events, answered by capturers that the system tells when something is drawn (find it with
// AsChangeEvents): the task that captures may then sleep until a change instead of capturing at
// every tick. Capturers without this side are asked at the frame rate.
class ChangeEvents {
 public:
  virtual ~ChangeEvents() = default;
  // False when this capturer learns nothing from the system after all (an X server without
  // XDamage): it is then asked at the frame rate, like one without this side.
  virtual bool Announces() = 0;
  // Receives a value when the next Capture may return a different picture: something was drawn,
  // another area was selected, or the system stopped answering. Values merge, and one may come
  // for a drawing that the last Capture already returned. Any task may wait on it.
  virtual core::Chan<bool>& Changes() = 0;
  // What the system does not announce (a monitor layout on Xvfb) is seen by a Capture at least
  // this often.
  virtual core::Duration LookEvery() const { return std::chrono::seconds(1); }
};

// The capturer's ChangeEvents side, or null when it has none.
inline ChangeEvents* AsChangeEvents(Capturer* c) { return dynamic_cast<ChangeEvents*>(c); }

}  // namespace qd::capture
