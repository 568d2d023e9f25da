// The Windows injector: SendInput on one injection thread, the pointer position for the cursor
// reports, and BlockInput for the person's own keyboard and mouse.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/call_thread.h"
#include "core/error.h"
#include "input/inject.h"
#include "input/win/foreground_win.h"

namespace qd::input::win {

// The user32 entry points the injector calls, bound by name at first use. The injector reaches the
// system only through this table, so that a test can give it one that records the calls or fails
// them. Only SendInput is required; a missing entry point acts as a failing call.
struct User32Api {
  UINT(WINAPI* SendInput)(UINT, LPINPUT, int);
  int(WINAPI* GetSystemMetrics)(int);
  BOOL(WINAPI* GetCursorInfo)(PCURSORINFO);
  BOOL(WINAPI* GetCursorPos)(LPPOINT);
  BOOL(WINAPI* BlockInput)(BOOL);
  UINT(WINAPI* MapVirtualKeyW)(UINT, UINT);
  // The error code of the last failed call (kernel32's GetLastError for the system's table).
  DWORD(WINAPI* GetLastError)();
};

// The system's table, bound once per process.
const User32Api& SystemUser32();

// Every platform call runs on the injector's own thread, in the order the calls were handed over;
// callers block until theirs has run (the hand-over has no buffer). Coordinates are relative:
// (0, 0) is the top-left of the virtual desktop. Each operation submits all its records in one
// SendInput call; fewer records inserted than given (an elevated window has the focus, the secure
// desktop is shown) is an error; input the system drops without an error (a window of higher
// integrity in front) is what ForegroundWindow tells. Close lifts a block this injector set and
// ends the thread; later operations fail with ErrInjectorClosed and CursorPos reports not visible.
class WinInjector final : public Injector {
 public:
  // Binds the user32 entry points (a missing SendInput is the error), starts the thread and sets
  // the process's DPI awareness on it. The tables must outlive the injector.
  static core::Result<std::unique_ptr<WinInjector>> Open(
      const User32Api& api = SystemUser32(), const ForegroundApi& fg = SystemForeground());
  ~WinInjector() override;

  core::Status BlockLocal(bool on) override;
  bool LocalBlockLifted() override;
  Foreground ForegroundWindow() override;
  core::Status Close() override;
  CursorPosition CursorPos() override;
  core::Status Key(const input::Key& key, bool down) override;
  core::Status MouseButton(input::Button button, bool down) override;
  core::Status MouseMove(int x, int y) override;
  std::string Name() const override { return "win32-sendinput"; }
  core::Status Scroll(int dx, int dy) override;
  core::Status Text(std::string_view text) override;

 private:
  WinInjector(const User32Api& api, const ForegroundApi& fg) : api_(api), fg_(fg) {}
  int32_t metric(int index) const;
  core::Status sendInput(std::span<INPUT> records) const;
  core::Status sendOne(INPUT in) const { return sendInput(std::span<INPUT>(&in, 1)); }
  // Runs f on the thread and waits for it; false when the injector is closed.
  bool do_(const std::function<void()>& f);
  // As do_, for an operation that returns an error; ErrInjectorClosed when closed.
  core::Status run(const std::function<core::Status()>& f);

  const User32Api& api_;
  const ForegroundApi& fg_;
  // Touched only on the injection thread:
  bool locked_ = false;
  std::optional<ForegroundCheck> foreground_;
  core::CallThread thread_;
};

}  // namespace qd::input::win
