// Test support: a separate X client with a window over the whole screen that holds the keyboard
// focus and reads typed text through an input context, as an application would (Xlib).
#pragma once

#include <poll.h>

#include <chrono>
#include <clocale>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Xlib last: its macros (Status, None, Bool) would break headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

namespace qd::testing {

// The receiving application: a window over the whole screen with the keyboard focus, reading
// text through an input context as toolkits do.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    std::setlocale(LC_ALL, "C.UTF-8");
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) throw std::runtime_error("XOpenDisplay");
    int s = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, DisplayWidth(dpy_, s),
                         DisplayHeight(dpy_, s), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    if (im_ == nullptr) throw std::runtime_error("XOpenIM");
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_,
                    XNFocusWindow, win_, nullptr);
    if (ic_ == nullptr) throw std::runtime_error("XCreateIC");
    XSync(dpy_, False);
  }
  ~TestWindow() {
    XDestroyIC(ic_);
    XCloseIM(im_);
    XCloseDisplay(dpy_);
  }

  // The next event of one of these types within the bound.
  std::optional<XEvent> Next(std::initializer_list<int> types,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (XFilterEvent(&ev, 0)) continue;
        // What every application does: the server says the keymap changed, Xlib reloads it.
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        for (int t : types) {
          if (ev.type == t) return ev;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Text typed until it holds n characters' worth of bytes (or the bound passes).
  std::string Typed(size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      auto ev = Next({KeyPress});
      if (!ev) break;
      char buf[64];
      KeySym ks;
      int st;
      // Xlib's input-method path does not reload a keymap the server reported changed; a plain
      // look-up does (toolkits follow the notifications themselves).
      XLookupKeysym(&ev->xkey, 0);
      int n = Xutf8LookupString(ic_, &ev->xkey, buf, sizeof buf, &ks, &st);
      if (st == XLookupChars || st == XLookupBoth) out.append(buf, static_cast<size_t>(n));
    }
    // The first look-up asks the server for keymap notifications: make sure the request has left
    // before the next keys are injected.
    XSync(dpy_, False);
    return out;
  }

  // The keycodes whose first keysym is ks.
  std::vector<int> KeycodesOf(KeySym ks) {
    int min, max, per;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<int> out;
    for (int kc = min; kc <= max; ++kc) {
      if (map[(kc - min) * per] == ks) out.push_back(kc);
    }
    XFree(map);
    return out;
  }

  Display* Dpy() { return dpy_; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
};

}  // namespace qd::testing
