// Private Xvfb servers and a drawing client for the X11 tests.
#include "support/x11/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qd::testing {

// Forks Xvfb and returns only once the server has written its display number into the pipe, so a
// constructed object has a display to connect to.
Xvfb::Xvfb(int w, int h, const std::vector<std::string>& extra) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs; a stray copy of the write end would hide
  // the end of file when Xvfb dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // With -displayfd the server picks a free display number itself, so parallel tests do not
  // collide.
  std::vector<std::string> args{
      "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
      "-screen",       "0",          std::to_string(w) + "x" + std::to_string(h) + "x24",
      "-nolisten",     "tcp"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Built before the fork, which leaves the child only system calls to make. The pointers refer
  // into args, so args must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server inherits
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes the number and the newline in two writes: read up to the newline.
  std::string num;
  // One deadline for all reads: each round waits only for what is left of the 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (num.empty() || num.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fds[0], POLLIN, 0};
    // The time left is tested first because a negative timeout would make poll wait without limit.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero means the last write end is closed: the exec failed or the server ended.
    if (n <= 0) break;
    num.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // A number without its newline may be cut short. The server is killed here because a throwing
  // constructor runs no destructor.
  if (num.empty() || num.back() != '\n') {
    Kill();
    throw std::runtime_error("Xvfb did not report its display");
  }
  num.pop_back();
  display_ = ":" + num;
}

Xvfb::~Xvfb() { Kill(); }

// Can be called again: pid_ becomes -1 after the reaping, so a later call cannot signal a process
// that has taken over the number.
void Xvfb::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

RunResult Xvfb::Tool(const std::string& program, std::vector<std::string> args,
                     const std::string& input) const {
  std::string flag = program.ends_with("xrandr") ? "--display" : "-display";
  // The display goes in front, so {"-o"} becomes {"-display", ":99", "-o"}.
  args.insert(args.begin(), {flag, display_});
  return RunProgram(program, args, input, std::chrono::seconds(60));
}

Painter::Painter(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  // Drawing on the root window must reach the screen through any child windows' area too.
  uint32_t sub = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_change_gc(c_, gc_, XCB_GC_SUBWINDOW_MODE, &sub);
}

Painter::~Painter() { xcb_disconnect(c_); }

void Painter::Fill(int x, int y, int w, int h, uint32_t rgb) {
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                    static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
  Sync();
}

// The server handles one client's requests in order, so this reply proves that the earlier ones
// are done.
void Painter::Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

namespace {

// A 16 × 16 bitmap with the rectangle (0, 0)–(w, h) set.
xcb_pixmap_t bitmap(xcb_connection_t* c, xcb_window_t root, uint16_t w, uint16_t h) {
  xcb_pixmap_t p = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, p, root, 16, 16);
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t zero = 0, one = 1;
  // A new pixmap's contents are undefined, hence the clearing before the rectangle is set.
  xcb_create_gc(c, gc, p, XCB_GC_FOREGROUND, &zero);
  xcb_rectangle_t all{0, 0, 16, 16}, set{0, 0, w, h};
  xcb_poly_fill_rectangle(c, p, gc, 1, &all);
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
  xcb_poly_fill_rectangle(c, p, gc, 1, &set);
  xcb_free_gc(c, gc);
  return p;
}

uint16_t channel16(uint32_t rgb, int shift) {
  // Multiplying by 257 repeats the byte: 0x80 becomes 0x8080 and 0xff becomes 0xffff.
  return static_cast<uint16_t>(((rgb >> shift) & 0xff) * 257);
}

}  // namespace

void Painter::PixmapCursor(uint32_t fg, uint32_t bg) {
  xcb_pixmap_t source = bitmap(c_, screen_->root, 8, 16), mask = bitmap(c_, screen_->root, 16, 12);
  xcb_cursor_t cur = xcb_generate_id(c_);
  xcb_create_cursor(c_, cur, source, mask, channel16(fg, 16), channel16(fg, 8), channel16(fg, 0),
                    channel16(bg, 16), channel16(bg, 8), channel16(bg, 0), 3, 4);
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cur);
  // This drops only the id; the server keeps the cursor while the window uses it.
  xcb_free_cursor(c_, cur);
  xcb_free_pixmap(c_, source);
  xcb_free_pixmap(c_, mask);
  Sync();
}

void Painter::FontCursor(uint16_t glyph) {
  xcb_font_t font = xcb_generate_id(c_);
  xcb_open_font(c_, font, 6, "cursor");
  xcb_cursor_t cur = xcb_generate_id(c_);
  // In the cursor font each shape is followed by its mask, so glyph 152 takes mask 153; black on
  // white.
  xcb_create_glyph_cursor(c_, cur, font, font, glyph, glyph + 1, 0, 0, 0, 65535, 65535, 65535);
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cur);
  xcb_free_cursor(c_, cur);
  xcb_close_font(c_, font);
  Sync();
}

}  // namespace qd::testing
