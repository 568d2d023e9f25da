// The input controller: lets the technician's events reach the desktop only while the person
// allows it, limits their rate, maps picture coordinates onto the desktop, releases whatever
// stays held, and reports the pointer and the control state back to the technician.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "input/conn.h"
#include "input/inject.h"
#include "input/keys.h"
#include "input/proto.h"
#include "input/receiver.h"

namespace qd::input {

// "input: el usuario no autorizó el bloqueo de su teclado y ratón"
extern const core::Error ErrLockNotPermitted;
// "input: el control remoto no está activo"
extern const core::Error ErrControlNotActive;

inline constexpr core::Duration kReportTick = std::chrono::milliseconds(33);
inline constexpr core::Duration kIdleRelease = std::chrono::seconds(10);
inline constexpr core::Duration kStateEvery = std::chrono::seconds(1);
inline constexpr int kDefaultEventsPerSec = 2000;

struct ControllerConfig {
  bool AllowControl = false;    // initial value of allowed
  bool AllowLocalLock = false;  // the person permitted blocking their keyboard and mouse
  // Size of the shared area in the technician's coordinates; may be absent. Called with the
  // controller's lock held.
  std::function<std::pair<int, int>()> Bounds;
  // Top-left of the shared area in relative coordinates; may be absent.
  std::function<std::pair<int, int>()> Origin;
  int MaxEventsPerSec = 0;  // 0 or less: kDefaultEventsPerSec
  // Called, with the controller's lock held, after every event that reached the injector.
  std::function<void()> OnInject;
  core::LogFn Logf;  // absent: nothing is logged; called with the controller's lock held

  void defaults();
};

struct ControlState {
  bool Allowed = false;
  bool Locked = false;
  bool Clipboard = false;  // shared clipboard on and control allowed
  bool Elevated = false;   // control allowed and the window in front shields itself from input

  friend bool operator==(const ControlState&, const ControlState&) = default;
};

// Lock order: the receiver's lock, then the controller's, then whatever the injector takes.
// Every injector call but CursorPos, WatchMotion and AnnouncesMotion is made with the controller's
// lock held, so injections and releases never interleave; reports are sent without it.
class Controller {
 public:
  // inj is driven and closed by the controller; conn must outlive it.
  Controller(std::shared_ptr<Injector> inj, Conn& conn, ControllerConfig cfg,
             core::Clock& clock = core::SystemClock());

  // Takes a payload; anything but a kind '0' batch is ignored. A bad batch is logged.
  void Handle(std::span<const uint8_t> payload);

  ControlState State() const;
  // Switches control; switching it off releases everything held and lifts the local lock.
  void SetAllowed(bool allowed);
  void SetClipboard(bool on);
  // Blocks or unblocks the person's own keyboard and mouse. Blocking is refused with
  // ErrLockNotPermitted or ErrControlNotActive; unblocking never is. Every block asks the
  // injector again (the system may have lifted an earlier one); the report loop sees a block the
  // system lifted (LocalBlockLifted) and reports the person's keyboard and mouse as free.
  core::Status SetLocalLock(bool locked);

  // The report loop also watches the window in front (the injector's ForegroundWindow). When a
  // window that shields itself from injected input comes to the front, whatever the technician
  // holds is released at once (the person would otherwise find those keys stuck), and the state
  // report says so until another window is in front. The system drops releases sent while such a
  // window is in front, so they are sent again once a window that takes input is there.
  //
  // The report loop: every kReportTick until the context ends (its reason is returned) or a
  // report cannot be sent (that error is returned). With an injector that announces the
  // pointer's motion, and while nothing is held, it runs only after a move or a change of state
  // (at most once per kReportTick) and once per kStateEvery for the state report.
  core::Error Run(const core::Context& ctx);
  // One pass of the report loop. Run calls it; only one task at a time may.
  core::Status reportTick();

  // Releases what is held, lifts the lock and closes the injector (its result is returned).
  // Later events are dropped; a second Close does nothing.
  core::Status Close();

  int64_t Injected() const;
  int64_t Dropped() const;

 private:
  void apply(const Event& e);
  std::pair<int, int> clamp(int x, int y) const;
  std::pair<int, int> origin() const;
  void releaseAllLocked();
  core::Status releaseKeyLocked(const Key& k);
  core::Status releaseButtonLocked(Button b);
  void watchForegroundLocked();
  void unlockLocked();
  void injected(const core::Status& st);
  void markDirtyLocked();  // a state report is due: the report loop is woken
  bool quiet();            // the report loop may wait for a move or a change of state

  std::shared_ptr<Injector> inj_;
  Conn& conn_;
  ControllerConfig cfg_;
  core::Clock& clock_;
  std::unique_ptr<Receiver> rx_;
  core::Chan<bool> due_{1};  // the pointer may have moved, or a report is due

  mutable std::mutex mu_;
  bool allowed_ = false;
  bool locked_ = false;
  std::map<uint16_t, const Key*> keys_;
  std::set<Button> buttons_;
  core::TimePoint lastEvent_{};
  double tokens_ = 0;
  core::TimePoint lastTok_{};
  bool stateDirt_ = true;
  bool closed_ = false;
  bool clipOn_ = false;
  uint64_t front_ = 0;     // the window in front at the last look (0: none known)
  bool elevated_ = false;  // it shields itself from injected input
  // Releases sent while such a window was in front, to send again when it is gone.
  std::map<uint16_t, const Key*> strandedKeys_;
  std::set<Button> strandedButtons_;
  int64_t injected_ = 0;
  int64_t dropped_ = 0;

  // Report loop state, touched only by the task running reportTick.
  std::optional<std::pair<int, int>> lastCursor_;
  std::optional<core::TimePoint> lastReport_;
};

std::unique_ptr<Controller> NewController(std::shared_ptr<Injector> inj, Conn& conn,
                                          ControllerConfig cfg,
                                          core::Clock& clock = core::SystemClock());

}  // namespace qd::input
