// The X11 capturer: XCB with MIT-SHM into one persistent segment, monitors from RandR, and XDamage
// so that a screen nobody drew on is not read again and its owner can sleep until someone draws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "core/error.h"

namespace qd::capture::x11 {

// How pixels travel from the server: a memfd passed to the server (the default), a SysV segment
// (0600, removed at once) when the server refuses the memfd, plain GetImage when it has no MIT-SHM.
enum class Transport { Memfd, SysV, GetImage };

struct Options {
  std::string Display;  // empty: DISPLAY
  bool Damage = true;   // skip reading when nothing was drawn since the last capture
  // The best transport tried first; weaker ones follow when it fails (tests and benchmarks pick
  // SysV or GetImage to exercise them).
  Transport Best = Transport::Memfd;
};

// Coordinates: X root coordinates are never negative and the root window is the virtual desktop,
// so root coordinates are the relative coordinates of the capture contract.
//
// Thread-safe: one mutex guards every operation, so a monitor switch never overlaps a capture. The
// picture returned by Capture lives until the next Capture (or Close).
//
// With damage tracking a watch thread reads the connection's events while no capture runs, and
// Changes() receives a value for each damage report (or a monitor switch, or a broken
// connection).
class X11Capturer final : public Capturer,
                          public MultiMonitor,
                          public ChangeHint,
                          public ChangeEvents {
 public:
  static core::Result<std::unique_ptr<X11Capturer>> Open(const Options& opts = {});
  ~X11Capturer() override;

  core::Result<const RGBA*> Capture() override;
  core::Status Close() override;
  std::string Name() const override { return "x11-shm"; }

  std::vector<MonitorInfo> Monitors() override;
  Point Origin() override;
  core::Status SelectMonitor(int index) override;
  int Selected() override;

  // With damage tracking: the last capture returned the previous picture without reading.
  bool UnchangedSinceLast() override;
  // True with damage tracking.
  bool Announces() override;
  core::Chan<bool>& Changes() override;

  // The transport in use, and how many times the screen's pixels were read (a capture that
  // returned the previous picture because nothing was drawn does not count).
  Transport InUse();
  uint64_t Reads();

  struct State;

 private:
  explicit X11Capturer(std::unique_ptr<State> s);
  std::mutex mu_;
  std::unique_ptr<State> s_;
};

}  // namespace qd::capture::x11
