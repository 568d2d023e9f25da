// The session's injectors: switchInjector forwards to whichever injector control opened (none
// until control is first granted), and dryInjector stands in for the desktop with a synthetic
// picture, only noting and logging the technician's events.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "input/inject.h"

namespace qd::agent {

// Opens the desktop injector (input::NewInjector in the program).
using injectorFactory = std::function<core::Result<std::shared_ptr<input::Injector>>()>;

// The injector the controller holds for the whole session. mu guards only which injector is
// open; calls into it run outside the lock, so a slow injection never blocks open or Close.
class switchInjector final : public input::Injector {
 public:
  explicit switchInjector(injectorFactory desktop) : desktop_(std::move(desktop)) {}

  // Opens an injector once: the dry one for a synthetic picture, else the desktop's. An
  // injector already open is kept (so "c" after "v" reuses it).
  core::Status open(bool synthetic, core::LogFn logf);

  core::Status BlockLocal(bool on) override;
  bool LocalBlockLifted() override;
  input::Foreground ForegroundWindow() override;
  core::Status Close() override;
  input::CursorPosition CursorPos() override;
  // Handed on to each injector opened; an opening announces a move.
  void WatchMotion(core::Chan<bool> moved) override;
  bool AnnouncesMotion() override;
  core::Status Key(const input::Key& key, bool down) override;
  core::Status MouseButton(input::Button button, bool down) override;
  core::Status MouseMove(int x, int y) override;
  // The open injector's name; "no permitido" while none is open.
  std::string Name() const override;
  core::Status Scroll(int dx, int dy) override;
  core::Status Text(std::string_view text) override;

 private:
  std::shared_ptr<input::Injector> get() const;

  injectorFactory desktop_;
  mutable std::mutex mu_;
  std::shared_ptr<input::Injector> inj_;
  std::optional<core::Chan<bool>> moved_;
};

// The injector of a synthetic picture: keeps the pointer position and logs every other event.
class dryInjector final : public input::Injector {
 public:
  explicit dryInjector(core::LogFn logf) : logf_(std::move(logf)) {}

  core::Status BlockLocal(bool on) override;
  core::Status Close() override { return {}; }
  input::CursorPosition CursorPos() override;
  // The pointer moves only by MouseMove, which announces it.
  void WatchMotion(core::Chan<bool> moved) override;
  bool AnnouncesMotion() override { return true; }
  core::Status Key(const input::Key& key, bool down) override;
  core::Status MouseButton(input::Button button, bool down) override;
  core::Status MouseMove(int x, int y) override;
  std::string Name() const override { return "simulado"; }
  core::Status Scroll(int dx, int dy) override;
  core::Status Text(std::string_view text) override;

 private:
  core::LogFn logf_;
  std::mutex mu_;  // guards x_, y_ and moved_
  int x_ = 0;
  int y_ = 0;
  std::optional<core::Chan<bool>> moved_;
};

}  // namespace qd::agent
