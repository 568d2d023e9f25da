// The scripted desktop: pixmaps prepared once (wallpaper, long page, dragged window), then each
// phase's steps copied or put onto one override-redirect window that covers the screen.
#include "bench/compare/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qd::bench {

namespace {
// Draws a repeatable desktop through xcb: the content depends on the screen size, the phase and
// the step number, not on time or chance. Open prepares the pixmaps and leaves the typing phase on
// screen. Begin repaints the window for a phase, and Step then draws that phase's changes, so
// Begin must come before the first Step. Both end in a round trip, so the server has handled the
// drawing when they return. The helpers share one graphics context and set the colours they need
// on each call.
constexpr int kCharW = 6;  // the server's built-in "fixed" font
constexpr int kLineH = 15;
constexpr int kVideoW = 320;
constexpr int kVideoH = 240;
constexpr int kDragW = 480;
constexpr int kDragH = 320;

// lineText takes its index modulo 15, the length of this table; the two must change together.
const char* const kWords[] = {"informe",  "trimestral", "ventas",  "cliente",   "factura",
                              "pedido",   "entrega",    "almacén", "resultado", "revisión",
                              "contrato", "importe",    "total",   "enero",     "proveedor"};

// A word's colour: most words black, some blue, red or green as in a marked-up document.
uint32_t wordColour(int i) {
  switch (i % 7) {
    case 3:
      return 0x1a4fc4;
    case 5:
      return 0xc0281e;
    case 6:
      // Of the numbers that leave 6, odd ones are green and even ones black: 13 is green, 6 black.
      return i % 2 ? 0x2a8a2a : 0x000000;
    default:
      return 0x000000;
  }
}

std::string lineText(int line, int chars) {
  std::string s;
  for (int i = 0; static_cast<int>(s.size()) < chars; ++i) {
    s += kWords[(line * 7 + i * 3) % 15];
    s += ' ';
  }
  // Cuts to the exact length, even inside a word, so that Step can pick a character by its column.
  s.resize(chars);
  return s;
}
}  // namespace

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::Typing:
      return "typing";
    case Phase::Scrolling:
      return "scrolling";
    case Phase::Dragging:
      return "dragging";
    case Phase::Video:
      return "video";
  }
  return "?";
}

// Connects and builds everything the phases copy from. Returns an empty string on success, else
// the reason; after a failure the connection stays in s for the destructor to close.
std::string Scene::Open(const std::string& display, Scene& s) {
  // A null name makes xcb use the DISPLAY variable.
  s.c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(s.c_)) return "cannot open display " + display;
  s.scr_ = xcb_setup_roots_iterator(xcb_get_setup(s.c_)).data;
  // The pixmaps and images below are made with depth 24 and colours are written as 0xRRGGBB.
  if (s.scr_->root_depth != 24) return "the scene needs a 24-bit screen";
  s.w_ = s.scr_->width_in_pixels;
  s.h_ = s.scr_->height_in_pixels;
  // On a 1280x720 screen the document is 960x576 at 160,72, and the page is 2304 high.
  s.docX_ = s.w_ / 8;
  s.docY_ = s.h_ / 10;
  s.docW_ = s.w_ * 3 / 4;
  s.docH_ = s.h_ * 8 / 10;
  s.pageH_ = 4 * s.docH_;

  s.win_ = xcb_generate_id(s.c_);
  // Values must follow the order of their mask bits. Override-redirect keeps a window manager from
  // moving or framing the window.
  const uint32_t vals[] = {s.scr_->black_pixel, 1};
  xcb_create_window(s.c_, XCB_COPY_FROM_PARENT, s.win_, s.scr_->root, 0, 0, s.w_, s.h_, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s.scr_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, vals);
  s.font_ = xcb_generate_id(s.c_);
  xcb_open_font(s.c_, s.font_, 5, "fixed");
  s.gc_ = xcb_generate_id(s.c_);
  // The last value turns graphics exposures off; otherwise the copies would queue events on the
  // connection.
  const uint32_t gcv[] = {0, 0xffffff, s.font_, 0};
  xcb_create_gc(s.c_, s.gc_, s.win_,
                XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES,
                gcv);
  // Copies need source and destination of equal depth, hence 24 here as on the root.
  auto pixmap = [&](int w, int h) {
    xcb_pixmap_t p = xcb_generate_id(s.c_);
    xcb_create_pixmap(s.c_, 24, p, s.win_, w, h);
    return p;
  };

  // Wallpaper: a soft diagonal gradient with a few icon-like squares.
  s.wallpaper_ = pixmap(s.w_, s.h_);
  {
    std::vector<uint32_t> px(static_cast<size_t>(s.w_) * s.h_);
    for (int y = 0; y < s.h_; ++y) {
      for (int x = 0; x < s.w_; ++x) {
        // Red stays within 40 to 99, green 80 to 129 and blue 140 to 199, so the channels can be
        // joined by shifts without spilling over.
        const int r = 40 + 60 * x / s.w_, g = 80 + 50 * y / s.h_,
                  b = 140 + 60 * (x + y) / (s.w_ + s.h_);
        px[static_cast<size_t>(y) * s.w_ + x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
      }
    }
    s.putImage(s.wallpaper_, 0, 0, s.w_, s.h_, px);
    for (int i = 0; i < 8; ++i) {
      s.fill(s.wallpaper_, 0xe0e0e0, 24, 24 + i * 90, 48, 48);
      // The OR lifts each channel to at least 0x40, so a black word colour becomes dark grey.
      s.fill(s.wallpaper_, wordColour(i * 3 + 3) | 0x404040, 32, 32 + i * 90, 32, 32);
      s.text(s.wallpaper_, 0xffffff, 0x3c6aa0, 20, 86 + i * 90, kWords[i]);
    }
  }

  s.page_ = pixmap(s.docW_, s.pageH_);
  s.drawPage(s.page_, s.docW_, s.pageH_);

  // The dragged window: title bar, text and a small photograph-like gradient.
  s.dragged_ = pixmap(kDragW, kDragH);
  s.fill(s.dragged_, 0x2b5797, 0, 0, kDragW, 24);
  s.text(s.dragged_, 0xffffff, 0x2b5797, 8, 16, "Hoja de cálculo - ventas.ods");
  s.fill(s.dragged_, 0xffffff, 0, 24, kDragW, kDragH - 24);
  // 34 characters of 6 pixels end at x 214, clear of the picture that starts at 270.
  for (int l = 0; l < 10; ++l) {
    s.text(s.dragged_, wordColour(l), 0xffffff, 10, 44 + l * kLineH, lineText(l + 40, 34));
  }
  {
    std::vector<uint32_t> px(200 * 140);
    for (int y = 0; y < 140; ++y) {
      for (int x = 0; x < 200; ++x) {
        const double v = std::sin(x * 0.05) * std::cos(y * 0.07);
        const int r = static_cast<int>(150 + 90 * v), g = 110 + y / 2, b = 90 + x / 3;
        px[static_cast<size_t>(y) * 200 + x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
      }
    }
    s.putImage(s.dragged_, kDragW - 210, 34, 200, 140, px);
  }
  // Mapped before Begin, because drawing into an unmapped window is lost.
  xcb_map_window(s.c_, s.win_);
  s.Begin(Phase::Typing);
  return {};
}

// Closing the connection also makes the server free the window, pixmaps, font and graphics
// context.
Scene::~Scene() {
  if (c_) xcb_disconnect(c_);
}

void Scene::fill(xcb_drawable_t d, uint32_t rgb, int x, int y, int w, int h) {
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(c_, d, gc_, 1, &r);
}

// y is the baseline. Image text also paints the box behind the characters in bg, so no separate
// fill is needed. One request holds at most 255 characters, and the rest is dropped.
void Scene::text(xcb_drawable_t d, uint32_t rgb, uint32_t bg, int x, int y, const std::string& s) {
  const uint32_t v[] = {rgb, bg};
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, v);
  xcb_image_text_8(c_, static_cast<uint8_t>(std::min<size_t>(s.size(), 255)), d, gc_,
                   static_cast<int16_t>(x), static_cast<int16_t>(y), s.c_str());
}

// Puts in bands of rows that each fit one request.
void Scene::putImage(xcb_drawable_t d, int x, int y, int w, int h,
                     const std::vector<uint32_t>& px) {
  // The limit comes in units of four bytes; 64 bytes are kept back for the request header. A limit
  // of 65535 units leaves 262076 bytes, or 51 rows at a width of 1280.
  const size_t maxBytes = size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
  const int rows = std::max(1, static_cast<int>(maxBytes / (size_t{4} * w)));
  for (int y0 = 0; y0 < h; y0 += rows) {
    const int n = std::min(rows, h - y0);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc_, static_cast<uint16_t>(w),
                  static_cast<uint16_t>(n), static_cast<int16_t>(x), static_cast<int16_t>(y + y0),
                  0, 24, static_cast<uint32_t>(4 * w * n),
                  reinterpret_cast<const uint8_t*>(px.data() + static_cast<size_t>(y0) * w));
  }
}

// A long page of text: headings, paragraphs with coloured words, tables of figures and a chart.
void Scene::drawPage(xcb_drawable_t d, int w, int h) {
  fill(d, 0xffffff, 0, 0, w, h);
  // Leaves a margin of 20 pixels on each side: a width of 960 holds 153 characters.
  const int chars = (w - 40) / kCharW;
  int y = 30;
  for (int block = 0; y < h - 40; ++block) {
    text(d, 0x1a3c7a, 0xffffff, 20, y,
         "Capítulo " + std::to_string(block + 1) + ": " + lineText(block, 30));
    y += 2 * kLineH;
    for (int l = 0; l < 12 && y < h - 20; ++l, y += kLineH) {
      const std::string s = lineText(block * 12 + l, chars);
      int x = 20;
      int word = 0;
      // Draws word by word, since each has its own colour, and moves on by the word's length plus
      // one cell for the space.
      for (size_t i = 0; i < s.size();) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        text(d, wordColour(block + l + word), 0xffffff, x, y, s.substr(i, j - i));
        x += static_cast<int>(j - i + 1) * kCharW;
        i = j + 1;
        ++word;
      }
    }
    // Every second block gets a chart if at least 200 pixels remain. Bars are 30 to 149 pixels
    // tall and stand on the line y + 160.
    if (block % 2 == 1 && y < h - 200) {
      // A bar chart.
      for (int b = 0; b < 12; ++b) {
        const int bh = 30 + (b * 37 + block * 11) % 120;
        fill(d, wordColour(b + 3) | 0x305080, 40 + b * 36, y + 160 - bh, 28, bh);
      }
      y += 180;
    }
  }
}

// Asks for a reply whose content doesn't matter: the server answers requests in order, so its
// arrival shows that the earlier ones are done. Waiting for it also flushes the output queue.
void Scene::sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

// Repaints the whole window, wallpaper first, so nothing of an earlier phase remains. Dragging
// gets no document, because its steps restore the uncovered area from the wallpaper alone.
void Scene::Begin(Phase p) {
  xcb_copy_area(c_, wallpaper_, win_, gc_, 0, 0, 0, 0, w_, h_);
  if (p != Phase::Dragging) {
    // The document window with its first page.
    fill(win_, 0x2b5797, docX_, docY_ - 24, docW_, 24);
    text(win_, 0xffffff, 0x2b5797, docX_ + 8, docY_ - 8, "Documento - informe.odt");
    xcb_copy_area(c_, page_, win_, gc_, 0, 0, docX_, docY_, docW_, docH_);
  }
  if (p == Phase::Typing) fill(win_, 0xffffff, docX_, docY_ + docH_ / 2, docW_, docH_ / 2);
  if (p == Phase::Dragging) {
    // The same place that Step computes for n = 0.
    dragX_ = 40;
    dragY_ = 60;
    xcb_copy_area(c_, dragged_, win_, gc_, 0, 0, dragX_, dragY_, kDragW, kDragH);
  }
  sync();
}

// Scrolling and video frames follow from n alone. Typing adds to what is already on the window,
// and dragging needs the position left by the previous step, so those steps should run in order
// from 0.
void Scene::Step(Phase p, int n) {
  switch (p) {
    case Phase::Typing: {
      // About eight keystrokes a second into the blank lower half of the document.
      if (n % 3 != 0) break;
      const int k = n / 3;
      const int perLine = (docW_ - 40) / kCharW;
      const int line = k / perLine, col = k % perLine;
      const std::string s = lineText(100 + line, perLine);
      text(win_, wordColour(k / 8), 0xffffff, docX_ + 20 + col * kCharW,
           docY_ + docH_ / 2 + 20 + line * kLineH, s.substr(col, 1));
      break;
    }
    case Phase::Scrolling: {
      // Wraps before the copied area would pass the end of the page: with a range of 1728 pixels,
      // step 216 is back at the top.
      const int off = (n * 8) % (pageH_ - docH_);
      xcb_copy_area(c_, page_, win_, gc_, 0, static_cast<int16_t>(off), docX_, docY_, docW_, docH_);
      break;
    }
    case Phase::Dragging: {
      // The two directions wrap separately, so the window jumps back at times: on a width of 1280,
      // x returns to 40 every 60 steps. The lower bound of 1 keeps the modulus valid on small
      // screens.
      const int nx = 40 + (n * 12) % std::max(1, w_ - kDragW - 80);
      const int ny = 60 + (n * 5) % std::max(1, h_ - kDragH - 120);
      // The old place is restored before the window is drawn at the new one; the other way round
      // would erase the part where they overlap.
      xcb_copy_area(c_, wallpaper_, win_, gc_, static_cast<int16_t>(dragX_),
                    static_cast<int16_t>(dragY_), static_cast<int16_t>(dragX_),
                    static_cast<int16_t>(dragY_), kDragW, kDragH);
      dragX_ = nx;
      dragY_ = ny;
      xcb_copy_area(c_, dragged_, win_, gc_, 0, 0, static_cast<int16_t>(dragX_),
                    static_cast<int16_t>(dragY_), kDragW, kDragH);
      break;
    }
    case Phase::Video: {
      // Moving colour fields, a bright object crossing and a little grain, as a camera gives.
      std::vector<uint32_t> px(kVideoW * kVideoH);
      const double t = n;
      const double cx = 160 + 120 * std::sin(t * 0.05), cy = 120 + 80 * std::cos(t * 0.07);
      // Seeded from the step number, so the grain differs between frames but is the same on every
      // run.
      uint32_t seed = static_cast<uint32_t>(n) * 2654435761u;
      for (int y = 0; y < kVideoH; ++y) {
        for (int x = 0; x < kVideoW; ++x) {
          const double v = std::sin(x * 0.031 + t * 0.11) + std::sin(y * 0.043 - t * 0.07) +
                           std::sin(std::hypot(x - cx, y - cy) * 0.06);
          seed = seed * 1664525u + 1013904223u;
          // The top four bits give 0 to 15, shifted to -8 to 7.
          const int grain = static_cast<int>(seed >> 28) - 8;
          // The phases 0, 2.1 and 4.2 lie about a third of a turn apart, so the channels peak at
          // different places.
          auto ch = [&](double ph) {
            return std::clamp(static_cast<int>(128 + 100 * std::sin(v + ph)) + grain, 0, 255);
          };
          int r = ch(0), g = ch(2.1), b = ch(4.2);
          // The centre stays within 40 to 280 and 40 to 200, which keeps the whole square inside
          // the frame.
          if (std::abs(x - cx) < 18 && std::abs(y - cy) < 18) r = g = b = 240;
          px[static_cast<size_t>(y) * kVideoW + x] =
              uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
      }
      putImage(win_, (w_ - kVideoW) / 2, (h_ - kVideoH) / 2, kVideoW, kVideoH, px);
      break;
    }
  }
  sync();
}

// Reads the root window, so the result is the screen as shown, in the server's own pixel layout.
// Empty if the request fails.
std::vector<uint8_t> Scene::Grab() {
  xcb_get_image_reply_t* r =
      xcb_get_image_reply(c_,
                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, scr_->root, 0, 0,
                                        static_cast<uint16_t>(w_), static_cast<uint16_t>(h_), ~0u),
                          nullptr);
  std::vector<uint8_t> out;
  if (!r) return out;
  const uint8_t* d = xcb_get_image_data(r);
  // Copied out first, because the data lies inside the reply that is freed next.
  out.assign(d, d + xcb_get_image_data_length(r));
  free(r);
  return out;
}

}  // namespace qd::bench
