// The X11 injector: XTest events on a connection and thread of its own.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "input/inject.h"

namespace qd::input::x11 {

// What the technician's events become on X:
// - coordinates are root coordinates (the root window is the virtual desktop);
// - buttons 1, 2, 3 are X buttons 1, 2, 3; back (4) and forward (5) are X buttons 8 and 9, since
//   X buttons 4 to 7 are the wheel;
// - the wheel comes in units of 120 per notch; each whole notch is a click of X button 4 (up),
//   5 (down), 6 (left) or 7 (right), and the remainder is kept for the next call;
// - keys are X keycode = evdev code + 8 when the server's keymap is evdev-based (checked at
//   opening), otherwise the keycode that carries the key's keysym;
// - Text types characters whose keysym the keymap has with that key (and Shift when needed);
//   others borrow a spare keycode (one with no keysym), remapped to the character. A remapped
//   keycode is not remapped again for 200 ms, because clients read the keymap lazily and would
//   turn the earlier key into the new character; every mapping is restored on Close.
// - BlockLocal grabs the physical keyboards and pointers through XInput2; the XTest devices stay
//   free, so the technician's events still arrive. It discourages local input and is not a
//   security boundary: VT switching and SysRq still work, and it does nothing on Wayland.
// - with XInput2 the pointer's raw motion (any device, XTest included) is announced; a pointer
//   warped by a program makes no such event and is seen at the controller's state beat.
// Close releases every key and button the injector holds, restores the keymap and the grab.
//
// Every operation runs on the injector's thread, one at a time; callers wait for theirs.
class X11Injector final : public Injector {
 public:
  // display empty: DISPLAY.
  static core::Result<std::unique_ptr<X11Injector>> Open(const std::string& display = "");
  ~X11Injector() override;

  core::Status BlockLocal(bool on) override;
  core::Status Close() override;
  CursorPosition CursorPos() override;
  void WatchMotion(core::Chan<bool> moved) override;
  bool AnnouncesMotion() override;
  core::Status Key(const input::Key& key, bool down) override;
  core::Status MouseButton(input::Button button, bool down) override;
  core::Status MouseMove(int x, int y) override;
  std::string Name() const override { return "x11-xtest"; }
  core::Status Scroll(int dx, int dy) override;
  core::Status Text(std::string_view text) override;

  struct State;

 private:
  explicit X11Injector(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qd::input::x11
