// The injector switch and the dry injector of a synthetic picture.
#include "agent/inject_switch.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace qd::agent {

namespace {
// Puts a replaceable injector behind one fixed object. open picks the dry or the desktop injector,
// and from then on each call fetches the current one through get and forwards to it outside the
// lock. With none open, input events fail with ErrUnsupported while queries return neutral values.
// The motion channel is remembered separately from the injector, so WatchMotion and open may come
// in either order. Close empties the switch, and a later open can fill it again.
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

core::Status switchInjector::open(bool synthetic, core::LogFn logf) {
  std::lock_guard lock(mu_);
  if (inj_) return {};
  if (synthetic) {
    inj_ = std::make_shared<dryInjector>(std::move(logf));
  } else {
    // Three ways to end up without a desktop injector: no factory, a factory that fails, and one
    // that succeeds with a null pointer. Each leaves inj_ empty, so a later open tries again.
    if (!desktop_) return core::Fail(input::ErrUnsupported);
    auto inj = desktop_();
    if (!inj) return core::Fail(inj.error());
    if (!*inj) return core::Fail(input::ErrUnsupported);
    inj_ = std::move(*inj);
  }
  // A pointer to report from now on: its first position is asked at once.
  if (moved_) {
    inj_->WatchMotion(*moved_);
    (void)moved_->TrySend(true);
  }
  return {};
}

void switchInjector::WatchMotion(core::Chan<bool> moved) {
  std::lock_guard lock(mu_);
  // A copy is kept even when an injector is open, because Close does not clear it and the next
  // open hands it on.
  moved_ = moved;
  if (inj_) inj_->WatchMotion(std::move(moved));
}

// While none is open there is no pointer to report.
bool switchInjector::AnnouncesMotion() {
  auto inj = get();
  return !inj || inj->AnnouncesMotion();
}

// Returns a shared owner, so an injector stays alive through a call in progress even if Close
// drops inj_ meanwhile.
std::shared_ptr<input::Injector> switchInjector::get() const {
  std::lock_guard lock(mu_);
  return inj_;
}

core::Status switchInjector::BlockLocal(bool on) {
  auto inj = get();
  // With no injector there is nothing blocked, so switching off succeeds and only switching on is
  // refused.
  if (!inj) return on ? core::Status(core::Fail(input::ErrUnsupported)) : core::Status();
  return inj->BlockLocal(on);
}

bool switchInjector::LocalBlockLifted() {
  auto inj = get();
  return inj && inj->LocalBlockLifted();
}

input::Foreground switchInjector::ForegroundWindow() {
  auto inj = get();
  return inj ? inj->ForegroundWindow() : input::Foreground{};
}

core::Status switchInjector::Close() {
  std::lock_guard lock(mu_);
  if (!inj_) return {};
  auto st = inj_->Close();
  // Dropped even when closing failed; the status still reaches the caller, and a second Close
  // finds nothing and succeeds.
  inj_.reset();
  return st;
}

input::CursorPosition switchInjector::CursorPos() {
  auto inj = get();
  return inj ? inj->CursorPos() : input::CursorPosition{};
}

core::Status switchInjector::Key(const input::Key& key, bool down) {
  auto inj = get();
  return inj ? inj->Key(key, down) : core::Fail(input::ErrUnsupported);
}

core::Status switchInjector::MouseButton(input::Button button, bool down) {
  auto inj = get();
  return inj ? inj->MouseButton(button, down) : core::Fail(input::ErrUnsupported);
}

core::Status switchInjector::MouseMove(int x, int y) {
  auto inj = get();
  return inj ? inj->MouseMove(x, y) : core::Fail(input::ErrUnsupported);
}

std::string switchInjector::Name() const {
  auto inj = get();
  return inj ? inj->Name() : "no permitido";
}

core::Status switchInjector::Scroll(int dx, int dy) {
  auto inj = get();
  return inj ? inj->Scroll(dx, dy) : core::Fail(input::ErrUnsupported);
}

core::Status switchInjector::Text(std::string_view text) {
  auto inj = get();
  return inj ? inj->Text(text) : core::Fail(input::ErrUnsupported);
}

core::Status dryInjector::BlockLocal(bool) { return core::Fail(input::ErrUnsupported); }

input::CursorPosition dryInjector::CursorPos() {
  std::lock_guard lock(mu_);
  return {x_, y_, true};
}

core::Status dryInjector::Key(const input::Key& key, bool down) {
  // Without a log function the event is still accepted and reported as a success.
  if (logf_) logf_(fmt::format("tecla {} pulsada={}", key.Code, boolText(down)));
  return {};
}

core::Status dryInjector::MouseButton(input::Button button, bool down) {
  if (logf_) logf_(fmt::format("botón {} pulsado={}", button, boolText(down)));
  return {};
}

void dryInjector::WatchMotion(core::Chan<bool> moved) {
  std::lock_guard lock(mu_);
  moved_ = std::move(moved);
}

core::Status dryInjector::MouseMove(int x, int y) {
  std::lock_guard lock(mu_);
  x_ = x;
  y_ = y;
  // The send's result can be ignored: the signal carries no coordinates, and CursorPos reads the
  // newest x_ and y_, stored just before it.
  if (moved_) (void)moved_->TrySend(true);
  return {};
}

core::Status dryInjector::Scroll(int dx, int dy) {
  if (logf_) logf_(fmt::format("rueda {},{}", dx, dy));
  return {};
}

core::Status dryInjector::Text(std::string_view text) {
  if (logf_) logf_(fmt::format("texto {}", core::Quote(text)));
  return {};
}

}  // namespace qd::agent
