// A scripted desktop drawn with XCB for the picture comparison: a full-screen window showing a
// document that is typed into and scrolled, a window dragged across a wallpaper, and a 320×240
// video-like picture, each step drawn at 25 frames a second; also reads the true screen back.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qd::bench {

// The four phases, in the order they run.
enum class Phase { Typing, Scrolling, Dragging, Video };
inline constexpr Phase kPhases[] = {Phase::Typing, Phase::Scrolling, Phase::Dragging, Phase::Video};
const char* PhaseName(Phase p);

// Used by one thread.
class Scene {
 public:
  // Connects to the display and shows the starting desktop; empty error text on success.
  static std::string Open(const std::string& display, Scene& out);
  ~Scene();

  int W() const { return w_; }
  int H() const { return h_; }
  // Draws the still starting desktop of a phase (the document, the wallpaper).
  void Begin(Phase p);
  // Draws step n (0, 1, …) of the phase's motion and waits until the server has drawn it.
  void Step(Phase p, int n);
  // The root window's pixels, 4 bytes per pixel in the server's order (B, G, R, X).
  std::vector<uint8_t> Grab();

 private:
  void fill(xcb_drawable_t d, uint32_t rgb, int x, int y, int w, int h);
  void text(xcb_drawable_t d, uint32_t rgb, uint32_t bg, int x, int y, const std::string& s);
  void putImage(xcb_drawable_t d, int x, int y, int w, int h, const std::vector<uint32_t>& px);
  void drawPage(xcb_drawable_t d, int w, int h);
  void sync();

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* scr_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_font_t font_ = 0;
  xcb_pixmap_t wallpaper_ = 0;  // the whole screen behind the dragged window
  xcb_pixmap_t page_ = 0;       // the long page that scrolls
  xcb_pixmap_t dragged_ = 0;    // the window that is dragged
  int w_ = 0, h_ = 0;
  int docX_ = 0, docY_ = 0, docW_ = 0, docH_ = 0;
  int pageH_ = 0;
  int dragX_ = 0, dragY_ = 0;
};

}  // namespace qd::bench
