// Test support: a private Xvfb per test (its display number read through -displayfd), ended by its
// PID, and a small XCB client that draws on the root window and runs the X tools of the tests.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace qd::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of w × h at depth 24; extra arguments are appended. Throws when
  // the server does not report its display within the bound.
  Xvfb(int w, int h, const std::vector<std::string>& extra = {"-noreset"});
  ~Xvfb();  // kills the server if it still runs
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }  // ":N"
  pid_t Pid() const { return pid_; }
  // Ends the server at once (SIGKILL) and reaps it.
  void Kill();

  // Runs an X tool (xrandr, xclip) on this display to its end; the display is passed as an
  // argument ("-display" / "--display"), never through the environment.
  RunResult Tool(const std::string& program, std::vector<std::string> args,
                 const std::string& input = "") const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A separate X client that draws on the root window.
class Painter {
 public:
  explicit Painter(const std::string& display);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Fills the rectangle in 0xRRGGBB and waits until the server has drawn it.
  void Fill(int x, int y, int w, int h, uint32_t rgb);
  // A round trip: every request sent before it has been processed.
  void Sync();
  // Gives the root window a 16 × 16 cursor with its hotspot at (3, 4): columns 0–7 in fg, 8–15
  // in bg (both 0xRRGGBB), rows 12–15 transparent.
  void PixmapCursor(uint32_t fg, uint32_t bg);
  // Gives the root window a cursor of the standard "cursor" font (glyph 152: a text beam).
  void FontCursor(uint16_t glyph);
  xcb_connection_t* Conn() { return c_; }
  xcb_screen_t* Screen() { return screen_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace qd::testing
