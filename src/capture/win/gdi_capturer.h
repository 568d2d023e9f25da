// The GDI capturer of Windows: BitBlt of the selected monitor (or the whole virtual desktop) from
// the screen's device context into one DIB section, converted to RGBA per capture.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/win/gdi_api.h"
#include "core/call_thread.h"
#include "core/error.h"

namespace qd::capture::win {

// Lists the monitors through EnumDisplayMonitors, in the system's order, positions in desktop
// coordinates; rects holds each monitor's rectangle. One process-wide list is filled by the
// enumeration callback under a process-wide mutex, so concurrent listings never mix.
struct MonitorListing {
  std::vector<MonitorInfo> monitors;
  std::vector<RECT> rects;
};
MonitorListing listMonitors(const GdiApi& api);

// Thread-safe. The capturer has a thread of its own that makes every call on the surface
// (opening, captures, monitor switches, Close), since a context from GetDC must be released by the
// thread that got it: a monitor switch from the session's dispatch task and captures from the
// sender's task are handed over to it. One mutex guards the state, so the other operations read
// it from any thread. Lock order: this capturer's mutex, then the process-wide enumeration mutex.
//
// The surface (screen context, memory context, DIB section) is set up at opening, on a monitor
// switch and when the virtual desktop's position or size changes (checked at every capture with
// four metrics; a change that keeps the rectangle is not noticed). A set-up that fails part-way
// keeps the handles it obtained until the next set-up or Close; captures fail meanwhile. A handle
// the system refuses to free is reported by the operation that freed it (the new surface is set
// up all the same). Close is final: later captures and switches fail.
class GDI final : public Capturer, public MultiMonitor {
 public:
  // Sets the process's DPI awareness, lists the monitors and sets up the primary monitor (else
  // monitor 0, else the whole virtual desktop). api must outlive the capturer.
  static core::Result<std::unique_ptr<GDI>> Open(const GdiApi& api);
  ~GDI() override;

  core::Result<const RGBA*> Capture() override;
  core::Status Close() override;
  std::string Name() const override { return "gdi"; }

  std::vector<MonitorInfo> Monitors() override;
  Point Origin() override;
  core::Status SelectMonitor(int index) override;
  int Selected() override;

 private:
  explicit GDI(const GdiApi& api) : api_(api) {}
  int metric(int index) const;
  // On the capturer's thread:
  core::Status open();
  core::Status init();
  core::Status release();
  core::Status reinit();
  core::Result<const RGBA*> capture();
  core::Status selectMonitor(int index);

  const GdiApi& api_;
  std::mutex mu_;
  std::vector<MonitorInfo> monitors_;  // desktop coordinates
  std::vector<RECT> rects_;            // parallel to monitors_
  int selected_ = -1;
  HDC screenDC_ = nullptr;
  HDC memDC_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldObj_ = nullptr;
  uint8_t* bits_ = nullptr;
  int vx_ = 0, vy_ = 0, vw_ = 0, vh_ = 0;  // virtual desktop at the last set-up
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;      // captured area, desktop coordinates
  RGBA img_;
  core::CallThread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace qd::capture::win
