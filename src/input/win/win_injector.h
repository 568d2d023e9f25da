// The Windows injector: SendInput on one injection thread, the pointer position for the cursor
// reports, and BlockInput for the person's own keyboard and mouse.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/error.h"
#include "core/event.h"
#include "input/inject.h"

namespace qd::input::win {

// Every platform call runs on the injector's own thread, in the order the calls were handed over;
// callers block until theirs has run (the hand-over has no buffer). Coordinates are relative:
// (0, 0) is the top-left of the virtual desktop. Each operation submits all its records in one
// SendInput call; fewer records inserted than given (an elevated window has the focus, the secure
// desktop is shown) is an error. Close lifts a block this injector set and ends the thread; later
// operations fail with ErrInjectorClosed and CursorPos reports not visible.
class WinInjector final : public Injector {
 public:
  // Binds the user32 entry points (a missing SendInput is the error), starts the thread and sets
  // the process's DPI awareness on it.
  static core::Result<std::unique_ptr<WinInjector>> Open();
  ~WinInjector() override;

  core::Status BlockLocal(bool on) override;
  core::Status Close() override;
  CursorPosition CursorPos() override;
  core::Status Key(const input::Key& key, bool down) override;
  core::Status MouseButton(input::Button button, bool down) override;
  core::Status MouseMove(int x, int y) override;
  std::string Name() const override { return "win32-sendinput"; }
  core::Status Scroll(int dx, int dy) override;
  core::Status Text(std::string_view text) override;

 private:
  WinInjector();
  void loop();
  // Runs f on the thread and waits for it; false when the injector is closed.
  bool do_(const std::function<void()>& f);
  // As do_, for an operation that returns an error; ErrInjectorClosed when closed.
  core::Status run(const std::function<core::Status()>& f);

  core::Chan<std::function<void()>> calls_{0};
  core::Event done_;
  std::once_flag once_;
  bool locked_ = false;  // touched only on the injection thread
  std::jthread thread_;
};

}  // namespace qd::input::win
