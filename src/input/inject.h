// The injector interface: what the controller needs from a desktop backend to put the
// technician's events into the person's desktop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"
#include "input/keys.h"
#include "input/proto.h"

namespace qd::input {

// "input: no soportado en este sistema": an operation the injector cannot perform.
extern const core::Error ErrUnsupported;
// "input: inyector cerrado": an operation after Close.
extern const core::Error ErrInjectorClosed;

// Pointer position in relative coordinates; visible false means no cursor report.
struct CursorPosition {
  int X = 0;
  int Y = 0;
  bool Visible = false;
};

// The window in front, as far as injected input is concerned.
struct Foreground {
  // Changes when another window comes to the front; 0: no window, or the backend cannot tell.
  uint64_t Window = 0;
  // The window belongs to a program the system shields from this one's input (on Windows, a
  // process of higher integrity): what is injected there is dropped without an error.
  bool Elevated = false;
};

// Implemented per platform and by the session's wrappers. The controller calls every operation
// but CursorPos and the motion announcements with its own lock held, so an implementation may
// take a lock of its own but must never call back into the controller. After Close, operations fail
// (CursorPos reports not visible). Coordinates are relative: desktop coordinates minus the virtual
// desktop's top-left.
class Injector {
 public:
  virtual ~Injector() = default;
  // Blocks (on) or unblocks the person's own keyboard and mouse. Blocking asks the system each
  // time, also when a block is believed to be on: the system may have lifted it meanwhile.
  virtual core::Status BlockLocal(bool on) = 0;
  // Whether a block this injector set has since been lifted by the system on its own (on
  // Windows, Ctrl+Alt+Supr lifts it without telling the program); the injector then counts
  // itself unblocked. Backends whose blocks the system never lifts keep this default.
  virtual bool LocalBlockLifted() { return false; }
  // The window in front now. Backends that cannot tell keep this default.
  virtual Foreground ForegroundWindow() { return {}; }
  // Releases the injector; later operations fail.
  virtual core::Status Close() = 0;
  virtual CursorPosition CursorPos() = 0;
  // Motion announcements. A backend that the system tells when the pointer moves sends a value on
  // the channel given to WatchMotion whenever the pointer may have moved (values merge) and
  // answers true to AnnouncesMotion: the controller then asks CursorPos only after a value, and
  // ForegroundWindow and LocalBlockLifted only at the state beat. The others keep these
  // defaults and are asked at the report beat. Any task.
  virtual void WatchMotion(core::Chan<bool> /*moved*/) {}
  virtual bool AnnouncesMotion() { return false; }
  // Presses or releases the physical key of this row of the key table.
  virtual core::Status Key(const input::Key& key, bool down) = 0;
  // Presses or releases the button where the pointer is.
  virtual core::Status MouseButton(input::Button button, bool down) = 0;
  virtual core::Status MouseMove(int x, int y) = 0;
  // A short name of the backend for display.
  virtual std::string Name() const = 0;
  // Wheel movement: positive dy scrolls down, positive dx scrolls right.
  virtual core::Status Scroll(int dx, int dy) = 0;
  // Types the text as characters.
  virtual core::Status Text(std::string_view text) = 0;
};

}  // namespace qd::input
