// The input controller: permission, rate limit, coordinate mapping, held keys and buttons, and
// the cursor and control state reports.
#include "input/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/select.h"

namespace qd::input {

// Feeds the peer's input events to an injector and reports the pointer and the control state back.
// Handle passes a payload to the receiver, whose callback is apply: it checks permission and a
// token bucket, injects the event and records what is held. Run paces reportTick, which sends the
// reports, releases keys held too long without events and follows the foreground window. The two
// paths share the held sets and state flags under mu_, and due_ lets one wake the other.
const core::Error ErrLockNotPermitted(
    "input: el usuario no autorizó el bloqueo de su teclado y ratón");
const core::Error ErrControlNotActive("input: el control remoto no está activo");

void ControllerConfig::defaults() {
  if (MaxEventsPerSec <= 0) MaxEventsPerSec = kDefaultEventsPerSec;
  if (!Logf) Logf = core::NopLogger();
}

Controller::Controller(std::shared_ptr<Injector> inj, Conn& conn, ControllerConfig cfg,
                       core::Clock& clock)
    : inj_(std::move(inj)), conn_(conn), cfg_(std::move(cfg)), clock_(clock) {
  cfg_.defaults();
  allowed_ = cfg_.AllowControl;
  // The bucket starts full, so a burst of up to one second's worth of events passes at once.
  tokens_ = cfg_.MaxEventsPerSec;
  lastTok_ = clock_.Now();
  rx_ = NewReceiver(conn_, [this](const Event& e) { apply(e); });
  inj_->WatchMotion(due_);
}

// due_ holds one value, so when TrySend finds it full a wake-up is already pending and nothing is
// lost. stateDirt_ is what makes that pass send the report.
void Controller::markDirtyLocked() {
  stateDirt_ = true;
  (void)due_.TrySend(true);
}

std::unique_ptr<Controller> NewController(std::shared_ptr<Injector> inj, Conn& conn,
                                          ControllerConfig cfg, core::Clock& clock) {
  return std::make_unique<Controller>(std::move(inj), conn, std::move(cfg), clock);
}

void Controller::Handle(std::span<const uint8_t> payload) {
  if (payload.empty() || payload[0] != KindInput) return;
  if (auto st = rx_->Handle(payload); !st) {
    // The receiver's lock is released by now; the log function runs under ours, as everywhere.
    std::lock_guard lock(mu_);
    cfg_.Logf(fmt::format("input: {}", st.error()));
  }
}

// With bounds of 1920 by 1080, (2000, -5) becomes (1919, 0). Without bounds, or with an empty
// area, only negative values are raised to 0.
std::pair<int, int> Controller::clamp(int x, int y) const {
  if (cfg_.Bounds) {
    auto [w, h] = cfg_.Bounds();
    if (w >= 1 && h >= 1) {
      x = std::min(x, w - 1);
      y = std::min(y, h - 1);
    }
  }
  return {std::max(x, 0), std::max(y, 0)};
}

std::pair<int, int> Controller::origin() const {
  return cfg_.Origin ? cfg_.Origin() : std::pair<int, int>{0, 0};
}

void Controller::injected(const core::Status& st) {
  if (!st) {
    cfg_.Logf(fmt::format("input: {}", st.error()));
    return;
  }
  ++injected_;
  if (cfg_.OnInject) cfg_.OnInject();
}

void Controller::apply(const Event& e) {
  std::lock_guard lock(mu_);
  if (!allowed_ || closed_) {
    ++dropped_;
    return;
  }
  const core::TimePoint now = clock_.Now();
  const double rate = cfg_.MaxEventsPerSec;
  // Refills by elapsed time: at 2000 events per second, 1 ms adds 2 tokens. The cap below keeps a
  // long pause from saving up more than one second's worth.
  tokens_ += std::chrono::duration<double>(now - lastTok_).count() * rate;
  tokens_ = std::min(tokens_, rate);
  lastTok_ = now;
  // Releases pass even when the bucket is empty, so that nothing stays pressed.
  const bool exempt =
      ((e.Type == EventButton || e.Type == EventKey) && !e.Down) || e.Type == EventReleaseAll;
  if (tokens_ < 1 && !exempt) {
    ++dropped_;
    return;
  }
  // An exempt release can take the count below zero; later events then wait until the refill has
  // paid for it.
  tokens_ -= 1;
  lastEvent_ = now;

  auto moveTo = [&](int x, int y) {
    auto [cx, cy] = clamp(x, y);
    auto [ox, oy] = origin();
    return inj_->MouseMove(cx + ox, cy + oy);
  };
  core::Status st;
  switch (e.Type) {
    case EventMove:
      st = moveTo(e.X, e.Y);
      break;
    case EventButton:
      // The button acts where the pointer is, so the pointer is moved to the event's position
      // first.
      st = moveTo(e.X, e.Y);
      // Tracked whatever the injector said: a later release must cover what may be pressed.
      if (e.Down) {
        if (st) st = inj_->MouseButton(e.Button, e.Down);
        buttons_.insert(e.Button);
        (void)due_.TrySend(true);  // held: the report loop watches for the idle release
      } else {
        if (st) st = releaseButtonLocked(e.Button);
        buttons_.erase(e.Button);
      }
      break;
    case EventScroll:
      st = inj_->Scroll(e.DX, e.DY);
      break;
    case EventKey: {
      const Key* k = KeyByHID(e.HID);
      if (!k) {
        ++dropped_;
        return;
      }
      if (e.Down) {
        st = inj_->Key(*k, true);
        keys_[k->HID] = k;
        (void)due_.TrySend(true);
      } else {
        st = releaseKeyLocked(*k);
        keys_.erase(k->HID);
      }
      break;
    }
    case EventText:
      st = inj_->Text(e.Text);
      break;
    case EventReleaseAll:
      releaseAllLocked();
      break;
    default:  // the parser admits no other type
      ++dropped_;
      return;
  }
  injected(st);
}

core::Status Controller::releaseKeyLocked(const Key& k) {
  if (elevated_) strandedKeys_[k.HID] = &k;
  return inj_->Key(k, false);
}

core::Status Controller::releaseButtonLocked(Button b) {
  if (elevated_) strandedButtons_.insert(b);
  return inj_->MouseButton(b, false);
}

void Controller::releaseAllLocked() {
  // The release helpers leave buttons_ and keys_ alone, so both can be walked here and are cleared
  // only afterwards.
  for (Button b : buttons_) (void)releaseButtonLocked(b);
  for (const auto& [hid, k] : keys_) (void)releaseKeyLocked(*k);
  buttons_.clear();
  keys_.clear();
}

void Controller::watchForegroundLocked() {
  const Foreground f = inj_->ForegroundWindow();
  // Work is done only on a change of window. An unknown window (0) keeps the previous front_ and
  // elevated_ as they were.
  if (f.Window == 0 || f.Window == front_) return;
  front_ = f.Window;
  if (f.Elevated) {
    if (!elevated_) markDirtyLocked();
    // Must be set before releaseAllLocked: the release helpers note a key or button for sending
    // again only while elevated_ is true.
    elevated_ = true;
    if (!keys_.empty() || !buttons_.empty()) {
      cfg_.Logf("input: la ventana activa es de administrador: se sueltan las teclas pulsadas");
      releaseAllLocked();
    }
    return;
  }
  if (elevated_) markDirtyLocked();
  elevated_ = false;
  // What the technician pressed again meanwhile stays down until the technician lets it go.
  for (Button b : strandedButtons_) {
    if (!buttons_.contains(b)) (void)inj_->MouseButton(b, false);
  }
  for (const auto& [hid, k] : strandedKeys_) {
    if (!keys_.contains(hid)) (void)inj_->Key(*k, false);
  }
  strandedButtons_.clear();
  strandedKeys_.clear();
}

void Controller::unlockLocked() {
  if (!locked_) return;
  (void)inj_->BlockLocal(false);
  locked_ = false;
  markDirtyLocked();
}

ControlState Controller::State() const {
  std::lock_guard lock(mu_);
  return {allowed_, locked_, clipOn_ && allowed_, elevated_ && allowed_};
}

void Controller::SetAllowed(bool allowed) {
  std::lock_guard lock(mu_);
  if (allowed == allowed_) return;
  allowed_ = allowed;
  if (!allowed) {
    releaseAllLocked();
    unlockLocked();
  }
  markDirtyLocked();
}

void Controller::SetClipboard(bool on) {
  std::lock_guard lock(mu_);
  if (on == clipOn_) return;
  clipOn_ = on;
  markDirtyLocked();
}

core::Status Controller::SetLocalLock(bool locked) {
  std::lock_guard lock(mu_);
  if (locked && !cfg_.AllowLocalLock) return core::Fail(ErrLockNotPermitted);
  if (locked && !allowed_) return core::Fail(ErrControlNotActive);
  // A lock asks the injector every time: the system may have lifted an earlier one.
  if (!locked && !locked_) return {};
  // On failure locked_ keeps its old value and no report is marked as due.
  if (auto st = inj_->BlockLocal(locked); !st) return st;
  locked_ = locked;
  markDirtyLocked();
  return {};
}

core::Status Controller::reportTick() {
  CursorPosition pos = inj_->CursorPos();
  if (pos.Visible) {
    auto [ox, oy] = origin();
    std::pair<int, int> at{pos.X - ox, pos.Y - oy};
    // lastCursor_ is empty at first, so the first visible position is sent; after that, only a
    // changed one.
    if (at != lastCursor_) {
      if (auto st = conn_.Send(MarshalCursor(at.first, at.second)); !st) return st;
      lastCursor_ = at;
    }
  }

  bool due = false;
  ControlState s;
  {
    std::lock_guard lock(mu_);
    const core::TimePoint now = clock_.Now();
    // lastEvent_ moves only when apply lets an event through, so dropped events do not prolong a
    // hold.
    if ((!keys_.empty() || !buttons_.empty()) && now - lastEvent_ > kIdleRelease) {
      cfg_.Logf("input: sin eventos del operador con teclas pulsadas: se sueltan");
      releaseAllLocked();
    }
    if (!closed_) watchForegroundLocked();
    if (locked_ && inj_->LocalBlockLifted()) {
      cfg_.Logf("input: el sistema levantó el bloqueo local (Ctrl+Alt+Supr)");
      locked_ = false;
      markDirtyLocked();
    }
    // Due on a change, on the first pass, or when more than kStateEvery has gone by since the last
    // report sent.
    due = stateDirt_ || !lastReport_ || now - *lastReport_ > kStateEvery;
    s = {allowed_, locked_, clipOn_ && allowed_, elevated_ && allowed_};
    // Cleared under the same lock as the snapshot: a change made during the send below sets it
    // again and goes out with a later pass.
    stateDirt_ = false;
  }
  if (due) {
    const core::TimePoint at = clock_.Now();
    if (auto st = conn_.Send(MarshalState(s.Allowed, s.Locked, s.Clipboard, s.Elevated)); !st) {
      return st;
    }
    lastReport_ = at;
  }
  return {};
}

bool Controller::quiet() {
  if (!inj_->AnnouncesMotion()) return false;
  std::lock_guard lock(mu_);
  // Anything held needs the regular tick, since the idle release in reportTick depends on passes
  // that no pointer motion would trigger.
  return keys_.empty() && buttons_.empty() && !stateDirt_;
}

core::Error Controller::Run(const core::Context& ctx) {
  core::TimePoint next = core::SteadyClock::now() + kReportTick;
  core::TimePoint last = core::SteadyClock::now();
  for (;;) {
    core::EventCase done(ctx.Done());
    if (quiet()) {
      // Between moves only the state report is due: a pass a beat after it falls due.
      core::Chan<bool>::RecvCase due(due_);
      // The extra kReportTick gets past the strict comparison in reportTick: after a report at 0
      // ms the beat comes at about 1033 ms, beyond the 1000 ms limit.
      core::TimerCase beat = core::TimerCase::At(last + kStateEvery + kReportTick);
      // Index 0 is the done case, so the loop ends with the context's reason.
      if (core::Select({&done, &due, &beat}) == 0) return ctx.Err();
      // No more passes than at the beat: a move right after a pass waits for the next one.
      core::TimerCase gap = core::TimerCase::At(last + kReportTick);
      if (core::Select({&done, &gap}) == 0) return ctx.Err();
      next = core::SteadyClock::now() + kReportTick;
    } else {
      core::TimerCase tick = core::TimerCase::At(next);
      if (core::Select({&done, &tick}) == 0) return ctx.Err();
      // Like a ticker: keep the beat, but never try to catch up on missed ticks.
      next += kReportTick;
      // If next was 33 ms and the pass ended at 133 ms, adding a tick gives 66 ms, already past,
      // so next becomes 166 ms.
      if (const auto now = core::SteadyClock::now(); next <= now) next = now + kReportTick;
    }
    last = core::SteadyClock::now();
    if (auto st = reportTick(); !st) return st.error();
  }
}

core::Status Controller::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // The releases and the unlock come before the injector is closed, because its operations fail
  // afterwards. closed_ is already set, so an event waiting for the lock is dropped.
  releaseAllLocked();
  unlockLocked();
  return inj_->Close();
}

int64_t Controller::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

int64_t Controller::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace qd::input
